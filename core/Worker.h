#pragma once
// One owned worker thread: its run flag, its stop signal and the thread, in one shape.
//
// Start makes the thread through the crash-guarded start (Exception::StartThread). A thread that
// cannot be made is logged once, with the owner's file and tag, and reported as false; nothing is
// thrown. Stop clears the run flag, stops the signal, calls the owner's cut (which closes or shuts
// down what the worker waits on besides the signal: its connection, its device) and then waits for
// the body to end. Past a bound it logs one WARN line and still joins: the cut guarantees that
// the body gets on, and a detached thread would go on using its owner.
//
// Stop never waits for the calling thread itself, nor for the thread that runs a restart (a fault
// on a worker runs the shutdown right there): such a thread is let go, and the process ends with
// it.
//
// Start and Stop may come from any thread: they run one at a time, so two of them at once never
// leave a thread that nobody joins. The body reads Running() and waits on Signal(). The body is
// done when its thread ends, however the body ended (it returned, threw, or a fault ended it
// without a restart).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/system/clock.h"
#include "platform/thread_annotations.h"

class Worker {
public:
    // Given by the owner when it makes the worker.
    struct Limits {
        // How long Stop waits before its WARN line.
        int stopBoundMs = 1000;
        // The first this many Starts fail as when the system can make no thread (EAGAIN) (tests).
        int failedStarts = 0;
    };

    Worker();
    explicit Worker(const Limits& limits);
    // Stops a thread still held.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Sets the run flag, resets the signal and starts body on a thread named `name` (15 bytes at
    // most). A thread still held is stopped first. False, with one ERROR line under the owner's
    // file and tag, when no thread could be made; the run flag is then clear.
    bool Start(const char* name, std::function<void()> body, const char* file, const char* tag);
    // Clears the run flag, stops the signal, calls cut (when given) and joins the thread.
    void Stop(const std::function<void()>& cut = {});
    // Waits up to ms (real time) for the body to end; true when it has, when no thread is held,
    // or when the thread runs a restart (it never gets back to its body).
    bool WaitDone(std::int64_t ms);

    bool Running() const { return running_.load(); }
    // The error code of the last failed Start (0 after a successful one).
    int StartError() const { return startError_.load(); }
    // A thread is held: started and not yet stopped (it may have ended by itself).
    bool Held();
    platform::StopSignal& Signal() { return signal_; }
    // The calling thread is this worker's thread.
    bool OnWorkerThread();

private:
    struct Done;
    bool Failed(int code, const char* file, const char* tag);
    // Stop's work, under control_ but on the worker's own thread.
    void StopHeld(const std::function<void()>& cut);

    // Held through a whole Start or Stop (before lock_), except by a Stop on the worker's own
    // thread: another thread's Start or Stop may hold it while it waits for that very thread.
    Mutex control_;
    Mutex lock_;
    std::atomic<bool> running_{false};
    std::atomic<int> startError_{0};
    platform::StopSignal signal_;
    std::thread* thread_ GUARDED_BY(lock_) = nullptr;
    std::shared_ptr<Done> done_ GUARDED_BY(lock_);
    std::string name_ GUARDED_BY(lock_);
    const Limits limits_;
    int failsLeft_ GUARDED_BY(lock_);
};
