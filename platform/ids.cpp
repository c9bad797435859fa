#include "platform/ids.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

thread_local pid_t t_tid = 0;

// The forking thread is the child's only thread and has a new id there.
void ForgetThreadIdInChild() { t_tid = 0; }

const int g_atfork = ::pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild);

}  // namespace

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t CurrentThreadId() {
    (void)g_atfork;
    if (t_tid == 0) t_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    return static_cast<std::uint32_t>(t_tid);
}

}  // namespace platform
