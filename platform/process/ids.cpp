/*
 * Caches the kernel's process id for the whole process and the thread id per thread, so each is
 * asked of the kernel only once; a fork handler zeroes both caches in the child, so the next call
 * there reads the child's new ids.
 */
#include "platform/process/ids.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace platform {
namespace {

thread_local pid_t t_tid = 0;
std::atomic<pid_t> g_pid{0};

// The forking thread is the child's only thread and has new ids there.
void ForgetIdsInChild() {
    t_tid = 0;
    g_pid.store(0, std::memory_order_relaxed);
}

const int g_atfork = ::pthread_atfork(nullptr, nullptr, ForgetIdsInChild);

}  // namespace

std::uint32_t CurrentProcessId() {
    (void)g_atfork;
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return static_cast<std::uint32_t>(pid);
}

std::uint32_t CurrentThreadId() {
    (void)g_atfork;
    if (t_tid == 0) t_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    return static_cast<std::uint32_t>(t_tid);
}

void SetCurrentThreadName(const char* name) {
    if (name == nullptr) return;
    // Thread names hold at most 15 bytes plus the NUL, so a longer name is cut here rather than
    // passed on at full length.
    char cut[16] = {};
    std::strncpy(cut, name, sizeof cut - 1);
    ::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace platform
