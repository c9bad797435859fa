#pragma once
// The program's one source of time, and waits that another thread can cut short.
//
// Steady time is milliseconds from an arbitrary start; it never goes back and is what deadlines,
// periods and time limits use. Wall time is microseconds since 1970-01-01 00:00 UTC; log records
// and file dates use it.
//
// Every wait that must end on a deadline goes through a TimedCondition (a mutex with a condition
// that waits by this clock) or a StopSignal built on one, never through a bare sleep. Then a test
// can replace the clock by a manual one: time moves only when the test advances it, and every
// waiter whose deadline the new time reaches wakes up (a waiter that waits for a notification only
// is not woken by time). Switching the clock while waits are under way is safe: each waiter
// re-reads the clock when it wakes.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

std::int64_t SteadyNowMs();
std::int64_t WallNowUs();
// Steady time in microseconds (the same clock as SteadyNowMs), for measurements finer than a
// millisecond.
std::int64_t SteadyNowUs();

// A mutex and a condition whose timed waits follow the program's clock. Notifications are those
// of a condition variable: NotifyOne/NotifyAll wake waiters, which then test their predicate.
class TimedCondition {
public:
    TimedCondition();
    ~TimedCondition();
    TimedCondition(const TimedCondition&) = delete;
    TimedCondition& operator=(const TimedCondition&) = delete;

    std::mutex& Mutex() { return mutex_; }
    void NotifyOne() { cv_.notify_one(); }
    void NotifyAll() { cv_.notify_all(); }

    // With `lock` holding Mutex(): waits until pred() holds or the steady time reaches deadlineMs.
    // Returns pred() at the end (false: the deadline passed first).
    template <class Pred>
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::int64_t deadlineMs, Pred pred) {
        while (!pred()) {
            if (SteadyNowMs() >= deadlineMs) return false;
            WaitOnce(lock, deadlineMs);
        }
        return true;
    }
    template <class Pred>
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::int64_t ms, Pred pred) {
        return WaitUntil(lock, SteadyNowMs() + ms, pred);
    }
    // Waits without a deadline until pred() holds.
    template <class Pred>
    void Wait(std::unique_lock<std::mutex>& lock, Pred pred) {
        while (!pred()) cv_.wait(lock);
    }

private:
    friend struct ClockControl;
    // One wait of at most until deadlineMs; may return early (spurious, notified, clock changed).
    void WaitOnce(std::unique_lock<std::mutex>& lock, std::int64_t deadlineMs);

    std::mutex mutex_;
    std::condition_variable cv_;
};

// A flag that ends waits: a worker's sleep between turns returns at once when its owner stops it,
// and when the owner wakes it because there is new work (the worker then looks again at what it
// waits for). A wake that comes while the worker is not waiting ends its next wait at once.
class StopSignal {
public:
    // A deadline that never comes: the wait ends only by Stop or Wake.
    static constexpr std::int64_t kNoDeadline = INT64_MAX;

    // Waits ms milliseconds, or until Stop or Wake. True when stopped (also when it already was).
    bool WaitFor(std::int64_t ms);
    bool WaitUntil(std::int64_t deadlineMs);
    void Stop();
    void Wake();
    // Clears the flag (and a wake not yet taken) for the next run of the worker.
    void Reset();
    bool Stopped();

    // Tests: waits (real time, up to ms) until the worker waits with no wake pending and a
    // deadline still ahead, that is, it has done everything that was due; then tells that
    // deadline (kNoDeadline for none) in `deadlineMs`.
    bool WaitIdleForTest(std::int64_t ms, std::int64_t* deadlineMs = nullptr);
    // Tests: the waits that have ended since construction (the worker's wake-ups).
    std::uint64_t WakeupsForTest();

private:
    TimedCondition cond_;
    std::condition_variable idle_;  // the tests' observer, on cond_'s mutex, in real time
    bool stopped_ = false;
    bool woken_ = false;
    bool waiting_ = false;
    std::int64_t deadline_ = 0;
    std::uint64_t wakeups_ = 0;
};

// Test control. The manual clock starts at the given times; AdvanceClockForTest moves both and
// wakes every timed waiter.
void UseManualClockForTest(std::int64_t steadyMs, std::int64_t wallUs);
void AdvanceClockForTest(std::int64_t ms);
void UseRealClockForTest();
bool ManualClockForTest();

}  // namespace platform
