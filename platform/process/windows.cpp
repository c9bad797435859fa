/*
 * Publishes this process's top-level windows as small record files in a shared folder, so any
 * process can list them, read their titles and ask their owners to destroy them.
 * RegisterTopLevelWindow writes a record under a temporary name and renames it into place.
 * EnumWindows parses every file name, deletes records whose pid's start time no longer matches,
 * reads the rest and sorts them by creation stamp. SendDestroy calls the mutex-guarded local
 * handler for this process's windows and otherwise signals the owner with the window id.
 */
#include "platform/process/windows.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/files/paths.h"
#include "platform/process/processes.h"

namespace platform {
namespace {

// Next window id of this process; the first registration gets 1, so 0 is free to mean failure.
std::atomic<unsigned> g_nextId{1};
std::mutex g_handlerLock;
std::function<void(unsigned)> g_handler;

std::string Dir() { return PlatformRoot() + "/windows"; }

// The owner's start time is part of the name: a process that gets the pid of a dead one never
// writes that one's name, so removing a dead process's record can never remove a live one.
std::string RecordName(int pid, unsigned long long startTime, unsigned id) {
    return std::to_string(pid) + "." + std::to_string(startTime) + "." + std::to_string(id);
}

// Accepts only three dot-separated positive decimal numbers with nothing after the last, so a
// record still under its .tmp name is skipped, as are . and .. entries.
bool ParseName(const char* name, int& pid, unsigned long long& startTime, unsigned& id) {
    char* end = nullptr;
    long p = std::strtol(name, &end, 10);
    if (end == name || *end != '.' || p <= 0) return false;
    const char* rest = end + 1;
    unsigned long long t = std::strtoull(rest, &end, 10);
    if (end == rest || *end != '.' || t == 0) return false;
    rest = end + 1;
    unsigned long n = std::strtoul(rest, &end, 10);
    if (end == rest || *end || n == 0) return false;
    pid = static_cast<int>(p);
    startTime = t;
    id = static_cast<unsigned>(n);
    return true;
}

bool ReadRecord(const std::string& path, WindowRef& w) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string s;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && s.size() < 65536)
        s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // start time \n stamp \n title
    auto a = s.find('\n');
    if (a == std::string::npos) return false;
    auto b = s.find('\n', a + 1);
    if (b == std::string::npos) return false;
    // A start time that does not parse yields 0, which makes the record count as unreadable; the
    // title is everything after the second newline, newlines included.
    w.startTime = std::strtoull(s.substr(0, a).c_str(), nullptr, 10);
    w.stamp = std::strtoull(s.substr(a + 1, b - a - 1).c_str(), nullptr, 10);
    w.title = s.substr(b + 1);
    return w.startTime != 0;
}

unsigned long long Stamp() {
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
}

}  // namespace

std::vector<WindowRef> EnumWindows() {
    std::vector<WindowRef> out;
    std::string dir = Dir();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        WindowRef w;
        unsigned long long named = 0;
        if (!ParseName(e->d_name, w.pid, named, w.id)) continue;
        std::string path = dir + "/" + e->d_name;
        // Comparing the start time, not merely the pid, keeps a reused pid from reviving a dead
        // process's record.
        if (ProcessStartTime(w.pid) != named) {
            ::unlink(path.c_str());  // its process has ended
            continue;
        }
        if (!ReadRecord(path, w) || w.startTime != named) continue;
        out.push_back(std::move(w));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const WindowRef& a, const WindowRef& b) {
        if (a.stamp != b.stamp) return a.stamp > b.stamp;
        if (a.pid != b.pid) return a.pid > b.pid;
        return a.id > b.id;
    });
    return out;
}

std::string GetWindowText(const WindowRef& w, std::size_t maxBytes) {
    std::string t = w.title;
    if (t.size() > maxBytes) {
        std::size_t cut = maxBytes;
        while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
        t.resize(cut);
    }
    return t;
}

int GetWindowProcessId(const WindowRef& w) { return w.pid; }

std::string WindowRecordPath(const WindowRef& w) {
    return Dir() + "/" + RecordName(w.pid, w.startTime, w.id);
}

unsigned RegisterTopLevelWindow(const std::string& title) {
    std::string dir = Dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    unsigned id = g_nextId.fetch_add(1);
    int pid = ::getpid();
    const unsigned long long start = ProcessStartTime(pid);
    std::string body = std::to_string(start) + "\n" + std::to_string(Stamp()) + "\n" + title;
    // Written under a .tmp name and renamed into place, so a reader sees either no record or a
    // complete one.
    std::string final = dir + "/" + RecordName(pid, start, id);
    std::string tmp = final + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), final.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return 0;
    }
    return id;
}

void UnregisterTopLevelWindow(unsigned id) {
    if (!id) return;
    std::string path = Dir() + "/" + RecordName(::getpid(), ProcessStartTime(::getpid()), id);
    ::unlink(path.c_str());
}

// A real-time signal: those are queued, so two requests to one process are both delivered
// (a standard signal sent while one is pending is merged into it).
int WindowSignal() { return SIGRTMIN + 4; }

void SetLocalDestroyHandler(std::function<void(unsigned id)> handler) {
    std::lock_guard<std::mutex> lock(g_handlerLock);
    g_handler = std::move(handler);
}

void DeliverLocalDestroy(unsigned id) {
    std::function<void(unsigned)> h;
    {
        std::lock_guard<std::mutex> lock(g_handlerLock);
        // Copied under the lock and run outside it, so the handler may itself replace the handler
        // without deadlock.
        h = g_handler;
    }
    if (h) h(id);
}

bool SendDestroy(const WindowRef& w) {
    if (!w) return false;
    // A window of this process is handled by a direct call, with no signal; true is returned even
    // when no handler is set.
    if (w.pid == ::getpid()) {
        DeliverLocalDestroy(w.id);
        return true;
    }
    // The owner is opened by pid and start time, and the window id travels as the signal's value.
    HPROCESS p = OpenProcess(w.pid, w.startTime);
    if (!p) return false;
    bool ok = SignalProcess(p, WindowSignal(), static_cast<int>(w.id));
    CloseProcess(p);
    return ok;
}

}  // namespace platform
