#include "platform/process/spawn.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {
namespace {

// Written once at start, before any thread; read by the spawn calls (the raw one included).
sigset_t gInheritedIgnored;
bool gInheritedRecorded = false;

std::vector<char*> Pointers(const std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

int Decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

void RecordInheritedSignals() {
    sigemptyset(&gInheritedIgnored);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
            old.sa_handler == SIG_IGN) {
            sigaddset(&gInheritedIgnored, sig);
        }
    }
    gInheritedRecorded = true;
}

bool InheritedAsIgnored(int sig) {
    return gInheritedRecorded && sigismember(&gInheritedIgnored, sig) == 1;
}

ProcessId SpawnProcess(const SpawnRequest& request, int* error) {
    auto fail = [&](int e) {
        if (error) *error = e;
        return -1;
    };
    if (request.path.empty()) return fail(ENOENT);

    std::vector<std::string> argv;
    argv.reserve(request.args.size() + 1);
    argv.push_back(request.path);
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    std::vector<char*> argvp = Pointers(argv);
    std::vector<char*> envp;
    if (request.environment) envp = Pointers(*request.environment);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int e = posix_spawn_file_actions_init(&actions)) return fail(e);
    if (int e = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&actions);
        return fail(e);
    }
    int e = 0;
    const int fds[3] = {request.stdinFd, request.stdoutFd, request.stderrFd};
    for (int target = 0; target < 3 && e == 0; ++target) {
        if (fds[target] >= 0) e = posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    }
    // Everything beyond the standard descriptors is closed, even one opened without
    // close-on-exec by code we do not control.
    if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (e == 0 && !request.workDir.empty()) {
        e = posix_spawn_file_actions_addchdir_np(&actions, request.workDir.c_str());
    }
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (InheritedAsIgnored(sig)) sigdelset(&all, sig);
    }
    sigemptyset(&none);
    if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &all);
    if (e == 0) e = posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (request.newSession) flags |= POSIX_SPAWN_SETSID;
    if (e == 0) e = posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    if (e == 0) {
        e = posix_spawn(&pid, request.path.c_str(), &actions, &attr, argvp.data(),
                        request.environment ? envp.data() : environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0) return fail(e);
    return pid;
}

namespace {

// Entries of the environment a raw start can hand on with an extra one: its list is built on the
// child's stack.
constexpr std::size_t kRawEnvironmentRoom = 1024;

std::size_t EnvironmentSize() {
    std::size_t n = 0;
    for (char** e = environ; *e != nullptr; ++e) ++n;
    return n;
}

// In the child: `extra` in place of the entries of its name, or the environment as it is when it
// does not fit.
[[noreturn]] void ExecWith(const char* path, char* const argv[], const char* extra) {
    if (extra != nullptr && RawEnvironmentFits()) {
        const char* equals = std::strchr(extra, '=');
        const std::size_t name = equals ? std::size_t(equals - extra) + 1 : std::strlen(extra);
        char* envp[kRawEnvironmentRoom + 2];
        std::size_t n = 0;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, extra, name) != 0) envp[n++] = *e;
        }
        envp[n++] = const_cast<char*>(extra);
        envp[n] = nullptr;
        execve(path, argv, envp);
    } else {
        execve(path, argv, environ);
    }
    _exit(127);
}

}  // namespace

bool RawEnvironmentFits() { return EnvironmentSize() < kRawEnvironmentRoom; }

ProcessId SpawnProcessRaw(const char* path, char* const argv[], const char* dir,
                          const char* extra) {
    // _Fork, unlike fork, runs no fork handlers: none of them (the allocator's among them) can
    // wait for a lock that the faulting thread holds.
    const pid_t pid = _Fork();
    if (pid != 0) return pid < 0 ? -1 : pid;
    // The child: async-signal-safe calls only until the program runs.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (!InheritedAsIgnored(sig)) sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dir && dir[0] && chdir(dir) != 0) _exit(127);
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
        for (int fd = 3; fd < 4096; ++fd) close(fd);
    }
    ExecWith(path, argv, extra);
}

bool WaitProcess(ProcessId pid, int timeoutMs, int* exitCode) {
    int status = 0;
    if (timeoutMs >= 0) {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            int r;
            do {
                r = poll(&p, 1, timeoutMs);
            } while (r < 0 && errno == EINTR);
            close(pidfd);
            if (r == 0) return false;
        } else {
            // Kernels without process descriptors: check in short steps until the time is up.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            for (;;) {
                pid_t r = waitpid(pid, &status, WNOHANG);
                if (r == pid) {
                    if (exitCode) *exitCode = Decode(status);
                    return true;
                }
                if (r < 0 && errno != EINTR) return false;
                if (std::chrono::steady_clock::now() >= deadline) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return false;
    if (exitCode) *exitCode = Decode(status);
    return true;
}

void ExitProcess(int code) { _exit(code); }

}  // namespace platform
