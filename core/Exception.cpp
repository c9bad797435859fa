#include "core/Exception.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "core/Format.h"
#include "core/Logger.h"
#include "platform/fs.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace {

// Restarts caused by faults: at most this many within the window; a further fault ends the
// process without starting it again, so a program that faults at start-up cannot loop forever.
constexpr int kRestartLimit = 5;
constexpr long kRestartWindowSeconds = 600;
// Times of recent fault restarts, one a line, in the program's folder beside the crash record.
// Kept in a file rather than passed on the command line so the restarted program's arguments
// stay exactly "--restart" or "--restart --silent", and the count survives a manual start.
constexpr const char* kRestartStateName = "/crush.restarts";
constexpr const char* kRecordName = "/crush.log";

constexpr const char* kFile = "Exception.cpp";

std::mutex gHooksLock;
Exception::RestartHooks gHooks;
// A program that never registered its hooks (a tool, a test program) is not started again.
std::atomic<bool> gHooksSet{false};

std::atomic<bool> gRestarting{false};
std::atomic<std::thread::id> gRestartThread{};
std::atomic<bool> gFinishing{false};

// What the restart will start, fixed before the shutdown runs (the shutdown may take down the
// objects the hooks read).
struct Plan {
    bool startNew = true;
    std::string path;
    std::vector<std::string> args;
    std::string dir;
    Exception::RestartHooks hooks;
};
Plan gPlan;

thread_local int tTranslateDepth = 0;
thread_local bool tWritingRecord = false;

std::string FolderOf(const std::string& path) {
    std::string folder = platform::fs::ParentPath(path);
    return folder.empty() ? "." : folder;
}

Exception::RestartHooks CurrentHooks() {
    std::lock_guard<std::mutex> lock(gHooksLock);
    Exception::RestartHooks h = gHooks;
    if (!h.exePath) h.exePath = [] { return platform::ModuleFileName(); };
    if (!h.exeDir) {
        auto path = h.exePath;
        h.exeDir = [path] { return FolderOf(path()); };
    }
    if (!h.appName) {
        auto path = h.exePath;
        h.appName = [path] { return platform::fs::Stem(path()); };
    }
    if (!h.spawn) {
        h.spawn = [](const std::string& path, const std::vector<std::string>& args,
                     const std::string& dir) {
            platform::SpawnRequest request;
            request.path = path;
            request.args = args;
            request.workDir = dir;
            return platform::SpawnProcess(request) >= 0;
        };
    }
    if (!h.exitProcess) h.exitProcess = [](int code) { platform::ExitProcess(code); };
    return h;
}

template <class F>
auto Guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        return {};
    }
}

[[noreturn]] void WaitForEnd() {
    // The restarting thread ends the process.
    for (;;) pause();
}

bool RestartedByOtherThread() {
    return gRestarting.load() && gRestartThread.load() != std::this_thread::get_id();
}

// Starts the new instance (unless the restart limit stopped it) and ends the process. Runs once:
// either after the shutdown, or from the watchdog when the shutdown hangs.
[[noreturn]] void Finish() {
    if (gFinishing.exchange(true)) WaitForEnd();
    if (gPlan.startNew && gPlan.hooks.spawn) {
        Guarded([] { return gPlan.hooks.spawn(gPlan.path, gPlan.args, gPlan.dir); });
    }
    if (gPlan.hooks.exitProcess) {
        try {
            gPlan.hooks.exitProcess(1);
        } catch (...) {}
    }
    platform::ExitProcess(1);
}

// Makes the calling thread the one that restarts; false when another thread already does.
// Asked again on the restarting thread itself (from within the shutdown, or a fault in it), the
// shutdown is given up and the restart finished at once.
bool ClaimRestart() {
    bool expected = false;
    if (gRestarting.compare_exchange_strong(expected, true)) {
        gRestartThread.store(std::this_thread::get_id());
        return true;
    }
    if (gRestartThread.load() == std::this_thread::get_id()) Finish();
    return false;
}

[[noreturn]] void RunClaimedRestart(bool announce, bool startNew) {
    gPlan.hooks = CurrentHooks();
    gPlan.startNew = startNew && gHooksSet.load();
    gPlan.path = Guarded([] { return gPlan.hooks.exePath(); });
    gPlan.dir = Guarded([] { return gPlan.hooks.exeDir(); });
    gPlan.args = announce ? std::vector<std::string>{"--restart"}
                          : std::vector<std::string>{"--restart", "--silent"};

    // The shutdown may need a lock that a faulting thread still holds: past the limit the new
    // instance is started anyway and the process ends.
    const auto limit = gPlan.hooks.shutdownLimit;
    try {
        std::thread([limit] {
            std::this_thread::sleep_for(limit);
            Finish();
        }).detach();
    } catch (...) {}

    if (gPlan.hooks.shutdown) {
        try {
            gPlan.hooks.shutdown();
        } catch (...) {}
    }
    Finish();
}

// Appends the line with its CR LF in one write; false when the file cannot be opened. The crash
// path uses raw system calls, not the file layer, so that it stays safe to run after a fault.
bool AppendRecord(const std::string& dir, const std::string& line) {
    const std::string path = dir + kRecordName;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const std::string data = line + "\r\n";
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    return true;
}

// Records this fault restart; false when the limit is reached. A state file that cannot be read
// or written does not stop the restart.
bool TakeRestartAllowance(const std::string& dir) {
    const std::string path = dir + kRestartStateName;
    const long now = static_cast<long>(time(nullptr));
    std::vector<long> recent;
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
        char buf[1024];
        const ssize_t n = read(in, buf, sizeof buf - 1);
        close(in);
        if (n > 0) {
            buf[n] = '\0';
            char* p = buf;
            for (;;) {
                char* end = nullptr;
                const long t = std::strtol(p, &end, 10);
                if (end == p) break;
                // Only times inside the window count: entries from the future (a clock that went
                // back) and crafted ones far outside it are dropped without computing now - t.
                if (t <= now && t > now - kRestartWindowSeconds) recent.push_back(t);
                p = end;
            }
        }
    }
    if (static_cast<int>(recent.size()) >= kRestartLimit) return false;
    recent.push_back(now);
    std::string text;
    for (long t : recent) text += std::to_string(t) + "\n";
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out >= 0) {
        const ssize_t ignored = write(out, text.data(), text.size());
        (void)ignored;
        close(out);
    }
    return true;
}

// The restart of a fault, once this thread has claimed it.
[[noreturn]] void RestartAfterFault(const std::string& dir) {
    if (!TakeRestartAllowance(dir)) {
        ZAVO_LOG(LOG_ERROR, kFile, __LINE__, "Exception::Translate",
                 "restart limit reached ({%d} within {%d} seconds): the program ends",
                 kRestartLimit, static_cast<int>(kRestartWindowSeconds));
        RunClaimedRestart(true, false);
    }
    RunClaimedRestart(true, true);
}

void InstallTranslator() {
    platform::SetTranslator([](unsigned code, platform::ExceptionPointers* pointers) {
        Exception::Translate(code, pointers);
    });
}

void CallFunction(void* arg) { (*static_cast<const std::function<void()>*>(arg))(); }

void CallWorker(void* arg) {
    const auto& function = *static_cast<const std::function<void()>*>(arg);
    try {
        function();
    } catch (const std::exception& e) {
        ZAVO_LOG(LOG_ERROR, kFile, __LINE__, "Exception::ThreadMain",
                 "worker thread ended by an exception: {%s}", e.what());
    } catch (...) {
        ZAVO_LOG(LOG_ERROR, kFile, __LINE__, "Exception::ThreadMain",
                 "worker thread ended by an unknown exception");
    }
}

}  // namespace

Exception::Exception() { InstallTranslator(); }

Exception::~Exception() = default;

void Exception::SetRestartHooks(RestartHooks hooks) {
    std::lock_guard<std::mutex> lock(gHooksLock);
    gHooks = std::move(hooks);
    gHooksSet = true;
}

std::string Exception::RecordLine(const platform::ExceptionRecord& record, const std::tm& localTime,
                                  int milliseconds) {
    char head[64];
    if (std::strftime(head, sizeof head, "%Y/%m/%d %H:%M:%S", &localTime) == 0) head[0] = '\0';
    char buf[128];
    std::snprintf(buf, sizeof buf,
                  ".%03d [ERROR] ADDR:%08" PRIXPTR " CODE:%" PRIx32 " FLAG:%" PRIx32, milliseconds,
                  reinterpret_cast<std::uintptr_t>(record.ExceptionAddress), record.ExceptionCode,
                  record.ExceptionFlags);
    std::string line = std::string(head) + buf;
    const unsigned n = record.NumberParameters < platform::EXCEPTION_MAXIMUM_PARAMETERS
                           ? record.NumberParameters
                           : platform::EXCEPTION_MAXIMUM_PARAMETERS;
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, " [%x]%" PRIxPTR, i, record.ExceptionInformation[i]);
        line += buf;
    }
    return line;
}

std::string Exception::MessageText(const platform::ExceptionRecord& record) {
    std::string text = FormatResourceString(149, record.ExceptionAddress,
                                            static_cast<unsigned>(record.ExceptionCode),
                                            static_cast<unsigned>(record.ExceptionFlags));
    const unsigned n = record.NumberParameters < platform::EXCEPTION_MAXIMUM_PARAMETERS
                           ? record.NumberParameters
                           : platform::EXCEPTION_MAXIMUM_PARAMETERS;
    if (n != 0) {
        text += FormatResourceString(150);
        for (unsigned i = 0; i < n; ++i) {
            text +=
                FormatResourceString(151, static_cast<int>(i + 1),
                                     static_cast<unsigned long>(record.ExceptionInformation[i]));
        }
    }
    return text;
}

void Exception::Translate(unsigned /*code*/, platform::ExceptionPointers* pointers) {
    struct Depth {
        Depth() { ++tTranslateDepth; }
        ~Depth() { --tTranslateDepth; }
    } depth;
    const platform::ExceptionRecord record =
        pointers && pointers->record ? *pointers->record : platform::ExceptionRecord{};
    const RestartHooks hooks = CurrentHooks();
    const std::string dir = Guarded([&] { return hooks.exeDir(); });
    auto write = [&] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::tm local{};
        localtime_r(&now.tv_sec, &local);
        tWritingRecord = true;
        const bool ok =
            AppendRecord(dir, RecordLine(record, local, static_cast<int>(now.tv_nsec / 1000000)));
        tWritingRecord = false;
        return ok;
    };

    // A fault while this thread already handles one (in the shutdown, or in the box): its line
    // unless writing the record was what faulted, then straight on to the restart; no box.
    if (tTranslateDepth > 1) {
        if (!tWritingRecord) write();
        if (!ClaimRestart()) return;
        RunClaimedRestart(true, true);
    }

    const bool written = write();

    // Another thread restarts already (or this one, and the fault came from its shutdown:
    // ClaimRestart finishes that restart): leave it to that one; a worker thread then ends, which
    // also lets that shutdown join it.
    if (written) {
        if (!ClaimRestart()) return;
        RestartAfterFault(dir);
    }
    if (RestartedByOtherThread()) return;

    const std::string text = MessageText(record);
    const std::string caption = Guarded([&] { return hooks.appName(); });
    const int answer =
        platform::MessageBox(platform::MultiByteToWide(platform::CP_THREAD_ACP, text),
                             platform::MultiByteToWide(platform::CP_THREAD_ACP, caption),
                             platform::MB_OKCANCEL | platform::MB_ICONERROR);
    if (answer == platform::IDOK && ClaimRestart()) RestartAfterFault(dir);
}

bool Exception::RestartUnderWay() { return gRestarting.load(); }

void Exception::Restart(bool announce) {
    // A second request while a restart runs: that restart ends the process.
    if (!ClaimRestart()) WaitForEnd();
    RunClaimedRestart(announce, true);
}

std::thread* Exception::StartThread(std::function<void()> function) {
    Exception guard;
    return new std::thread(&Exception::ThreadMain, std::move(function));
}

void Exception::ThreadMain(std::function<void()> function) {
    Exception guard;
    platform::CallWithRecovery(CallWorker, &function);
    // After a fault without a restart the thread simply ends.
}

bool Exception::JoinThread(std::thread* thread) {
    if (thread == nullptr || !thread->joinable()) return false;
    if (thread->get_id() == std::this_thread::get_id()) return false;
    thread->join();
    return true;
}

void Exception::StopThread(std::thread*& thread) {
    if (thread == nullptr) return;
    if (!JoinThread(thread) && thread->joinable()) thread->detach();
    delete thread;
    thread = nullptr;
}

bool Exception::Run(const std::function<void()>& body) {
    Exception guard;
    const bool completed =
        platform::CallWithRecovery(CallFunction, const_cast<std::function<void()>*>(&body));
    // Another thread restarts: returning would let the caller run a second shutdown.
    if (!completed && RestartedByOtherThread()) WaitForEnd();
    return completed;
}
