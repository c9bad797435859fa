/*
 * Reads /proc to list and identify processes of this user and platform root, and wraps a process
 * in a handle holding a pidfd, so that waits, signals and kills reach the process that was opened
 * even if its pid is reused later. ProcessSnapshot keeps a /proc entry only when its real uid
 * matches, it has a live start time, its image name can be read and its environment names the same
 * platform root. OpenProcess checks the start time after taking the pidfd. OpenChildProcess marks
 * the handle as a child, which lets GetExitCodeProcess and CloseProcess reap it with waitpid.
 */
#include "platform/process/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/files/fs.h"
#include "platform/files/paths.h"
#include "platform/process/fault.h"

namespace platform {

// For a child, reaped and status keep the result of the one waitpid that succeeded, because once
// reaped the status cannot be asked for again.
struct Process {
    int pid = 0;
    int fd = -1;  // pidfd
    bool child = false;
    bool reaped = false;
    int status = 0;  // wait status, once reaped
};

namespace {

bool ReadWholeFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // Reading stops after about 1 MiB, and the data read so far is still returned as a
        // success.
        if (out.size() > (1u << 20)) break;  // an environment is never this large
    }
    ::close(fd);
    return true;
}

// Fields of /proc/<pid>/stat after the command name: state is field 3, start time field 22.
bool ReadStat(int pid, char& state, unsigned long long& startTime) {
    std::string s;
    if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", s)) return false;
    // The command name sits in parentheses and may itself hold spaces or ')', so parsing starts
    // after the last ')'.
    auto close = s.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(s.substr(close + 1));
    std::string field;
    in >> state;
    // The stream stands after field 3; this skips fields 4 to 21, so the next read is field 22.
    for (int i = 4; i < 22; ++i) in >> field;
    if (!(in >> startTime)) return false;
    return true;
}

bool SameUser(int pid) {
    std::string s;
    if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/status", s)) return false;
    // The real uid is the first number after "Uid:"; the leading newline keeps the search to the
    // start of a line.
    auto at = s.find("\nUid:");
    if (at == std::string::npos) return false;
    std::istringstream in(s.substr(at + 5));
    long realUid = -1;
    in >> realUid;
    return realUid == static_cast<long>(::getuid());
}

std::string Canonical(const std::string& p) {
    std::error_code ec;
    auto c = std::filesystem::weakly_canonical(p, ec);
    // When canonicalizing fails the path is compared as given; trailing slashes are dropped so
    // "/a/" and "/a" match.
    std::string s = ec ? p : c.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool SharesRoot(int pid, const std::string& ownRoot) {
    if (pid == ::getpid()) return true;
    std::string env;
    // A process whose environment names no platform root is left out.
    if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/environ", env)) return false;
    std::string root = UserFolders::OfBlock(env).platformRoot;
    return !root.empty() && Canonical(root) == ownRoot;
}

int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

unsigned long long ProcessStartTime(int pid) {
    char state = 0;
    unsigned long long start = 0;
    if (!ReadStat(pid, state, start)) return 0;
    // A process that has exited but is not reaped yet counts as gone.
    if (state == 'Z' || state == 'X' || state == 'x') return 0;
    return start;
}

std::string ProcessImageName(int pid) {
    char buf[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<std::size_t>(n));
    static const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return fs::FileName(path);
}

std::optional<std::vector<ProcessInfo>> ProcessSnapshot() {
    DIR* d = ::opendir("/proc");
    if (!d) return std::nullopt;
    std::string ownRoot = Canonical(PlatformRoot());
    std::vector<ProcessInfo> out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Only all-digit entries are process directories; names such as "self" stop strtol early
        // and are skipped.
        if (!end || *end || pid <= 0 || pid > INT_MAX) continue;
        int p = static_cast<int>(pid);
        if (!SameUser(p)) continue;
        ProcessInfo info;
        info.pid = p;
        info.startTime = ProcessStartTime(p);
        // A process that ends during the scan fails one of these reads and is left out.
        if (!info.startTime) continue;
        info.imageName = ProcessImageName(p);
        if (info.imageName.empty()) continue;
        if (!SharesRoot(p, ownRoot)) continue;
        out.push_back(std::move(info));
    }
    ::closedir(d);
    // readdir gives no promised order, so the list is sorted by pid.
    std::sort(out.begin(), out.end(),
              [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
    return out;
}

HPROCESS OpenProcess(int pid, unsigned long long startTime) {
    if (pid <= 0) return nullptr;
    int fd = PidfdOpen(pid);
    if (fd < 0) return nullptr;
    // The pidfd pins the process now; a pid reused before it was taken shows another start time.
    unsigned long long now = ProcessStartTime(pid);
    // Example: a snapshot gave startTime 1000 and the pid now belongs to a process started at
    // 2400, so the handle is refused and the pidfd closed. A zero startTime accepts whichever live
    // process holds the pid.
    if (now == 0 || (startTime != 0 && now != startTime)) {
        ::close(fd);
        return nullptr;
    }
    auto* h = new Process;
    h->pid = pid;
    h->fd = fd;
    return h;
}

int GetProcessId(HPROCESS h) { return h ? h->pid : 0; }

HPROCESS OpenChildProcess(int pid) {
    if (pid <= 0) return nullptr;
    // A child stays ours (its pid is not reused) until it is reaped, ended or not.
    int fd = PidfdOpen(pid);
    if (fd < 0) return nullptr;
    auto* h = new Process;
    h->pid = pid;
    h->fd = fd;
    h->child = true;
    return h;
}

bool GetExitCodeProcess(HPROCESS h, std::uint32_t* code) {
    if (!h || !h->child) return false;
    // Once reaped, later calls only read the stored status, since the pid may belong to another
    // process by then.
    if (!h->reaped) {
        pid_t r;
        do {
            r = ::waitpid(h->pid, &h->status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            if (code) *code = STILL_ACTIVE;
            return true;
        }
        // A failure such as ECHILD returns false without marking the handle reaped.
        if (r != h->pid) return false;
        h->reaped = true;
    }
    // A child ended by a signal is reaped but has no exit code, so every later call returns false
    // as well.
    if (!WIFEXITED(h->status)) return false;
    if (code) *code = static_cast<std::uint32_t>(WEXITSTATUS(h->status));
    return true;
}

int ProcessWaitDescriptor(HPROCESS h) { return h ? h->fd : -1; }

bool WaitForProcess(HPROCESS h, int ms) {
    if (!h) return false;
    // For a non-negative ms, the time left is computed again after each EINTR, so interruptions do
    // not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        pollfd p{h->fd, POLLIN, 0};
        int timeout = -1;
        if (ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            timeout = left < 0 ? 0 : static_cast<int>(left);
        }
        int rc = ::poll(&p, 1, timeout);
        // The pidfd becomes readable once the process has ended.
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool SignalProcess(HPROCESS h, int sig, int value) {
    if (!h) return false;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    info.si_signo = sig;
    info.si_code = SI_QUEUE;
    info.si_pid = ::getpid();
    info.si_uid = ::getuid();
    // The receiver finds value in si_value, as if it had been sent with sigqueue.
    info.si_value.sival_int = value;
    return ::syscall(SYS_pidfd_send_signal, h->fd, sig, &info, 0) == 0;
}

bool TerminateProcess(HPROCESS h) {
    if (!h) return false;
    // Because the signal goes through the pidfd, it cannot reach a process that reused the pid.
    return ::syscall(SYS_pidfd_send_signal, h->fd, SIGKILL, nullptr, 0) == 0;
}

void CloseProcess(HPROCESS h) {
    if (!h) return;
    if (h->child && !h->reaped) {
        // No zombie is left behind: a child still running is reaped once it ends.
        const int pid = h->pid;
        // A positive result has already reaped an ended child. A result of 0 hands the wait to a
        // detached thread, which captures the pid by value because the handle is deleted below.
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            try {
                StartPlatformThread("zavo-reaper", [pid] {
                    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
                }).detach();
            } catch (const std::system_error&) {}
        }
    }
    // Closing the pidfd does not disturb the reaper thread, which waits by pid.
    if (h->fd >= 0) ::close(h->fd);
    delete h;
}

}  // namespace platform
