#pragma once
// Lets a test act on a call that another thread is really blocked in: a thread publishes its id
// and the test waits until the kernel reports that thread asleep in the expected system call.
// Waiting a fixed time instead races on a loaded machine, where the thread may not have reached
// the call yet.
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace blocked_call {

// The system calls behind the socket layer's blocking calls.
inline constexpr long kAccept = SYS_accept4;
inline constexpr long kReceive = SYS_recvfrom;  // recv and recvfrom
#ifdef SYS_poll
inline constexpr long kPoll = SYS_poll;  // WaitSocket and the bounded connect
#else
inline constexpr long kPoll = SYS_ppoll;
#endif

// The id the calling thread publishes before its blocking call.
class ThreadId {
public:
    void Publish() { tid_.store(::gettid()); }
    pid_t Get() const { return tid_.load(); }

private:
    std::atomic<pid_t> tid_{0};
};

// The system call `tid` (a thread of this process) sleeps in, or -1 while it runs.
inline long SleepingIn(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    if (!(in >> nr)) return -1;  // "running"
    return nr;
}

// True once the thread behind `id` sleeps in `call`; false when `limit` passes first.
inline bool WaitUntilSleepingIn(const ThreadId& id, long call,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t tid = id.Get();
        if (tid != 0 && SleepingIn(tid) == call) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace blocked_call
