#include "core/Exception.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "core/Format.h"
#include "core/Logger.h"
#include "platform/fs.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/ui.h"

// A fault can come from inside the allocator (heap corruption making free fault while it holds
// its lock); from then on every allocation on that thread, and soon on every other, blocks for
// ever. So the fault path first arms the watchdog and writes the record with raw system calls and
// fixed buffers prepared at start, and only then goes on with normal code (the shutdown, which
// allocates). When that hangs, the watchdog starts the new copy and ends the process, again
// without allocating. The raw calls below (open, write, poll, _Fork, _exit) are kept on purpose:
// the file and process layers allocate.

namespace {

// Restarts caused by faults: at most this many within the window; a further fault ends the
// process without starting it again, so a program that faults at start-up cannot loop forever.
constexpr int kRestartLimit = 5;
constexpr long kRestartWindowSeconds = 600;
// Times of recent fault restarts, one a line, in the program's folder beside the crash record.
// Kept in a file rather than passed on the command line so the restarted program's arguments
// stay "--restart" or "--restart --silent" (with the kept ones), and the count survives a manual
// start.
constexpr const char* kRestartStateName = "/crush.restarts";
constexpr const char* kRecordName = "/crush.log";

constexpr const char* kFile = "Exception.cpp";

// ---- what the fault path needs, prepared at start ----

constexpr std::size_t kPathRoom = 4096 + 32;
const std::string kCurrentFolder = ".";

struct Prepared {
    char recordPath[kPathRoom] = {};
    char statePath[kPathRoom] = {};
    char exePath[kPathRoom] = {};
    char exeDir[kPathRoom] = {};
    char restart[16] = "--restart";
    char silent[16] = "--silent";
    // Null-terminated argument vectors; the kept arguments' texts live in `kept`.
    std::vector<std::string> kept;
    std::vector<char*> announceArgs;
    std::vector<char*> silentArgs;
    // A program that never registered its hooks (a tool, a test program) is not started again.
    bool startNew = false;
    std::int64_t limitMs = 10000;
};

std::mutex gHooksLock;
Exception::RestartHooks gHooks;
std::atomic<const Prepared*> gPrepared{nullptr};
// Replaced plans stay reachable: a fault on another thread may still read one.
std::vector<std::unique_ptr<Prepared>> gOldPlans;

// to = from + suffix, cut to the room there is.
void Copy(char (&to)[kPathRoom], const std::string& from, const char* suffix = "") {
    std::size_t n = std::min(from.size(), kPathRoom - 1);
    from.copy(to, n);
    for (; *suffix && n < kPathRoom - 1; ++suffix) to[n++] = *suffix;
    to[n] = '\0';
}

std::unique_ptr<Prepared> MakePlan(const Exception::RestartHooks& hooks, bool startNew) {
    auto plan = std::make_unique<Prepared>();
    const std::string exePath = hooks.exePath.empty() ? platform::ModuleFileName() : hooks.exePath;
    const std::string parent = platform::fs::ParentPath(exePath);
    const std::string& exeDir = !hooks.exeDir.empty() ? hooks.exeDir
                                : !parent.empty()     ? parent
                                                      : kCurrentFolder;
    Copy(plan->exePath, exePath);
    Copy(plan->exeDir, exeDir);
    Copy(plan->recordPath, exeDir, kRecordName);
    Copy(plan->statePath, exeDir, kRestartStateName);
    plan->kept = hooks.keptArguments;
    plan->announceArgs = {plan->exePath, plan->restart};
    plan->silentArgs = {plan->exePath, plan->restart, plan->silent};
    for (std::string& a : plan->kept) {
        plan->announceArgs.push_back(a.data());
        plan->silentArgs.push_back(a.data());
    }
    plan->announceArgs.push_back(nullptr);
    plan->silentArgs.push_back(nullptr);
    plan->startNew = startNew;
    plan->limitMs = hooks.shutdownLimit.count();
    return plan;
}

const Prepared* Plan() { return gPrepared.load(std::memory_order_acquire); }

// ---- who ends the process ----

// One shutdown per process: a restart's, or the end of the session's (of the message loop, or
// after a failed start). Whichever comes second waits for the first.
enum : int { kIdle, kRestarting, kEnding, kEnded };
std::atomic<int> gState{kIdle};
// The thread that claimed gState, and how often its end shutdown was begun (nested calls).
thread_local bool tOwner = false;
// The thread that runs a restart's shutdown: no stop waits for it.
std::atomic<std::thread::id> gRestartThread{};
thread_local int tEndDepth = 0;
// What the restart starts: -1 not decided yet, 0 nothing, 1 "--restart", 2 "--restart --silent".
std::atomic<int> gRestartArgs{-1};
// The exit code of the end shutdown.
std::atomic<int> gEndCode{0};
std::atomic<bool> gFinishing{false};

thread_local int tTranslateDepth = 0;
thread_local bool tWritingRecord = false;

[[noreturn]] void WaitForEnd() {
    // The thread that ends the process does so.
    for (;;) pause();
}

bool RestartedByOtherThread() { return gState.load() == kRestarting && !tOwner; }
// A fault can no longer restart: another thread restarts, or the session ends (on any thread).
bool RestartClosed() {
    const int state = gState.load();
    return state == kEnding || state == kEnded || (state == kRestarting && !tOwner);
}

// Ends the process as the shutdown under way would: an end shutdown with its exit code; a
// restart starts the new instance (unless the restart limit or a program without hooks stops
// it) and ends with 1. Runs once, after the shutdown or from the watchdog; async-signal-safe.
[[noreturn]] void Finish() {
    if (gFinishing.exchange(true)) WaitForEnd();
    const int state = gState.load();
    if (state == kEnding || state == kEnded) platform::ExitProcess(gEndCode.load());
    const Prepared* plan = Plan();
    int args = gRestartArgs.load();
    if (args < 0) args = 1;  // the watchdog came before the restart had decided
    if (plan && plan->startNew && args > 0) {
        platform::SpawnProcessRaw(plan->exePath,
                                  args == 1 ? plan->announceArgs.data() : plan->silentArgs.data(),
                                  plan->exeDir);
    }
    platform::ExitProcess(1);
}

// Makes the calling thread the one that restarts; false when another thread already does, or
// when the session's end is under way (then no new copy may start). Asked again on the
// restarting thread itself (from within the shutdown, or a fault in it), the shutdown is given up
// and the restart finished at once.
bool ClaimRestart() {
    int expected = kIdle;
    if (gState.compare_exchange_strong(expected, kRestarting)) {
        tOwner = true;
        gRestartThread.store(std::this_thread::get_id());
        return true;
    }
    if (expected == kRestarting && tOwner) Finish();
    return false;
}

// ---- numbers and the record, without the C library's formatting ----

char* Decimal(char* out, unsigned long value, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n < width) digits[n++] = '0';
    while (n > 0) *out++ = digits[--n];
    return out;
}

char* Hex(char* out, std::uintptr_t value, bool upper, int width) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[2 * sizeof value];
    int n = 0;
    do {
        digits[n++] = set[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n < width) digits[n++] = '0';
    while (n > 0) *out++ = digits[--n];
    return out;
}

char* Text(char* out, const char* text) {
    while (*text) *out++ = *text++;
    return out;
}

// Room for the longest line: the head, a 64-bit address and fifteen parameters.
constexpr std::size_t kLineRoom = 512;

// The record line (no line end) into out, which holds kLineRoom bytes; returns its length.
std::size_t FormatRecordLine(char* out, const platform::ExceptionRecord& record, const std::tm& t,
                             int milliseconds) {
    char* p = out;
    p = Decimal(p, static_cast<unsigned long>(t.tm_year + 1900), 4);
    *p++ = '/';
    p = Decimal(p, static_cast<unsigned long>(t.tm_mon + 1), 2);
    *p++ = '/';
    p = Decimal(p, static_cast<unsigned long>(t.tm_mday), 2);
    *p++ = ' ';
    p = Decimal(p, static_cast<unsigned long>(t.tm_hour), 2);
    *p++ = ':';
    p = Decimal(p, static_cast<unsigned long>(t.tm_min), 2);
    *p++ = ':';
    p = Decimal(p, static_cast<unsigned long>(t.tm_sec), 2);
    *p++ = '.';
    p = Decimal(p, static_cast<unsigned long>(milliseconds), 3);
    p = Text(p, " [ERROR] ADDR:");
    p = Hex(p, reinterpret_cast<std::uintptr_t>(record.ExceptionAddress), true, 8);
    p = Text(p, " CODE:");
    p = Hex(p, record.ExceptionCode, false, 1);
    p = Text(p, " FLAG:");
    p = Hex(p, record.ExceptionFlags, false, 1);
    const unsigned n =
        std::min<unsigned>(record.NumberParameters, platform::EXCEPTION_MAXIMUM_PARAMETERS);
    for (unsigned i = 0; i < n; ++i) {
        p = Text(p, " [");
        p = Hex(p, i, false, 1);
        *p++ = ']';
        p = Hex(p, record.ExceptionInformation[i], false, 1);
    }
    return static_cast<std::size_t>(p - out);
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Appends the record line with its CR LF in one write; false when the file cannot be opened.
// localtime_r finds the time zone loaded at start (tzset), so it reads no file and allocates
// nothing.
bool WriteRecord(const platform::ExceptionRecord& record) {
    const Prepared* plan = Plan();
    if (!plan) return false;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char line[kLineRoom + 2];
    std::size_t n = FormatRecordLine(line, record, local, static_cast<int>(now.tv_nsec / 1000000));
    line[n++] = '\r';
    line[n++] = '\n';
    tWritingRecord = true;
    const int fd = open(plan->recordPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
        WriteAll(fd, line, n);
        close(fd);
    }
    tWritingRecord = false;
    return fd >= 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The next number of the restart file from p (an optional "-" and digits), saturated at the ends
// of the range; p moves past it. False when no number is left.
bool ParseTime(const char*& p, const char* end, long& out) {
    for (;;) {
        while (p < end && *p != '-' && !IsDigit(*p)) ++p;
        if (p == end) return false;
        const bool negative = *p == '-';
        if (negative) ++p;
        if (p == end || !IsDigit(*p)) continue;
        long value = 0;
        for (; p < end && IsDigit(*p); ++p) {
            const int digit = *p - '0';
            if (negative) {
                value = value < (LONG_MIN + digit) / 10 ? LONG_MIN : value * 10 - digit;
            } else {
                value = value > (LONG_MAX - digit) / 10 ? LONG_MAX : value * 10 + digit;
            }
        }
        out = value;
        return true;
    }
}

// Records this restart; false when the limit is reached. A state file that cannot be read or
// written does not stop the restart. Raw calls and fixed buffers: the fault path runs it.
bool TakeAllowance(const Prepared& plan) {
    const long now = static_cast<long>(time(nullptr));
    long recent[kRestartLimit];
    int count = 0;
    char buf[1024];
    ssize_t size = 0;
    const int in = open(plan.statePath, O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
        size = read(in, buf, sizeof buf);
        close(in);
    }
    const char* p = buf;
    const char* end = buf + (size > 0 ? size : 0);
    long t = 0;
    while (ParseTime(p, end, t)) {
        // Only times inside the window count: entries from the future (a clock that went back)
        // and crafted ones far outside it are dropped without computing now - t.
        if (t > now || t <= now - kRestartWindowSeconds) continue;
        if (count == kRestartLimit) return false;
        recent[count++] = t;
    }
    if (count == kRestartLimit) return false;
    recent[count++] = now;
    char text[kRestartLimit * 24];
    char* q = text;
    for (int i = 0; i < count; ++i) {
        q = Decimal(q, static_cast<unsigned long>(recent[i]), 1);
        *q++ = '\n';
    }
    const int out = open(plan.statePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out >= 0) {
        WriteAll(out, text, static_cast<std::size_t>(q - text));
        close(out);
    }
    return true;
}

// ---- the watchdog ----

// Ends the process when a restart's shutdown, or the handling of a fault, takes longer than the
// limit. Its own thread, made at start, waits in poll on a pipe: arming is an atomic store and a
// write, both safe on the fault path, and firing allocates nothing. It keeps real time
// (CLOCK_MONOTONIC), not the program's clock, which a test may hold still.
class Watchdog {
public:
    enum Slot { kFault, kShutdown, kSlots };

    // A plain thread, not a guarded worker: guarding it would prepare the crash path again from
    // inside its own preparation.
    void StartOnce() {
        std::call_once(started_, [this] {
            if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
            try {
                std::thread([this] { Main(); }).detach();
            } catch (...) {}
        });
    }
    void Arm(Slot slot, std::int64_t ms) {
        if (slot == kFault) faults_.fetch_add(1);
        deadline_[slot].store(NowMs() + ms);
        Wake();
    }
    // A fault slot stays armed while another fault on its way still needs it.
    void Disarm(Slot slot) {
        if (slot == kFault && faults_.fetch_sub(1) != 1) return;
        deadline_[slot].store(kNever);
        Wake();
    }

private:
    static constexpr std::int64_t kNever = INT64_MAX;

    static std::int64_t NowMs() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    void Wake() {
        const char byte = 1;
        if (fds_[1] >= 0) {
            const ssize_t n = write(fds_[1], &byte, 1);
            (void)n;  // a full pipe already wakes the watchdog
        }
    }
    void Main() {
        for (;;) {
            const std::int64_t due =
                std::min(deadline_[kFault].load(), deadline_[kShutdown].load());
            const std::int64_t now = NowMs();
            if (due <= now) Fire(deadline_[kShutdown].load() <= now);
            const std::int64_t wait =
                due == kNever ? -1 : std::min<std::int64_t>(due - now, INT_MAX);
            pollfd p{fds_[0], POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(wait)) > 0) {
                char drain[64];
                while (read(fds_[0], drain, sizeof drain) > 0) {}
            }
        }
    }
    [[noreturn]] static void Fire(bool shutdown) {
        // A fault whose handling hung before it could restart (its record could not be written
        // and the message box's text could not be built): the restart it would have made.
        int expected = kIdle;
        if (!shutdown && gState.compare_exchange_strong(expected, kRestarting)) {
            const Prepared* plan = Plan();
            gRestartArgs.store(plan && TakeAllowance(*plan) ? 1 : 0);
        }
        Finish();
    }

    std::once_flag started_;
    int fds_[2] = {-1, -1};
    std::atomic<int> faults_{0};
    std::atomic<std::int64_t> deadline_[kSlots] = {kNever, kNever};
};

Watchdog gWatchdog;

void Publish(std::unique_ptr<Prepared> plan) {
    // The time zone is read now, so that the record's local time needs no file later.
    tzset();
    gWatchdog.StartOnce();
    const Prepared* old = gPrepared.exchange(plan.release(), std::memory_order_acq_rel);
    if (old) gOldPlans.emplace_back(const_cast<Prepared*>(old));
}

void EnsurePrepared() {
    if (Plan()) return;
    std::lock_guard<std::mutex> lock(gHooksLock);
    if (!Plan()) Publish(MakePlan(Exception::RestartHooks{}, false));
}

// ---- the restart ----

// Fixes what the restart starts and arms the watchdog; both before anything allocates.
void BeginRestart(bool announce, bool startNew) {
    gRestartArgs.store(startNew ? (announce ? 1 : 2) : 0);
    const Prepared* plan = Plan();
    gWatchdog.Arm(Watchdog::kShutdown, plan ? plan->limitMs : 10000);
    // A question waiting for the user on another thread would hold up the shutdown.
    platform::EndQuestions();
}

[[noreturn]] void ShutDownAndFinish() {
    try {
        std::function<void()> shutdown;
        {
            std::lock_guard<std::mutex> lock(gHooksLock);
            shutdown = gHooks.shutdown;
        }
        if (shutdown) shutdown();
    } catch (...) {}
    Finish();
}

// The restart of a fault, once this thread has claimed it.
[[noreturn]] void RestartAfterFault() {
    const Prepared* plan = Plan();
    const bool allowed = !plan || TakeAllowance(*plan);
    BeginRestart(true, allowed);
    if (!allowed) {
        ZAVO_LOG(LOG_ERROR, kFile, __LINE__, "Exception::Translate",
                 "restart limit reached ({%d} within {%d} seconds): the program ends",
                 kRestartLimit, static_cast<int>(kRestartWindowSeconds));
    }
    ShutDownAndFinish();
}

void InstallTranslator() {
    EnsurePrepared();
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
    std::unique_ptr<Prepared> plan = MakePlan(hooks, true);
    std::lock_guard<std::mutex> lock(gHooksLock);
    gHooks = std::move(hooks);
    Publish(std::move(plan));
}

std::string Exception::RecordLine(const platform::ExceptionRecord& record, const std::tm& localTime,
                                  int milliseconds) {
    char line[kLineRoom];
    return std::string(line, FormatRecordLine(line, record, localTime, milliseconds));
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

    // A fault while this thread already handles one (in the shutdown, or in the box): its line
    // unless writing the record was what faulted, then straight on to the restart; no box.
    if (tTranslateDepth > 1) {
        if (!tWritingRecord) WriteRecord(record);
        if (!ClaimRestart()) return;
        RestartAfterFault();
    }

    // Nothing before this may allocate.
    const Prepared* plan = Plan();
    gWatchdog.Arm(Watchdog::kFault, plan ? plan->limitMs : 10000);
    const bool written = WriteRecord(record);

    // Another thread restarts already (or this one, and the fault came from its shutdown:
    // ClaimRestart finishes that restart): leave it to that one; a worker thread then ends, which
    // also lets that shutdown join it.
    if (written) {
        if (!ClaimRestart()) {
            gWatchdog.Disarm(Watchdog::kFault);
            return;
        }
        RestartAfterFault();
    }
    if (RestartClosed()) {
        gWatchdog.Disarm(Watchdog::kFault);
        return;
    }

    const std::string text = MessageText(record);
    std::string caption;
    {
        std::lock_guard<std::mutex> lock(gHooksLock);
        caption = gHooks.appName;
    }
    if (caption.empty() && plan) caption = platform::fs::Stem(plan->exePath);
    // The text could be built, so the allocator works; the question may then wait for the user
    // as long as it takes.
    gWatchdog.Disarm(Watchdog::kFault);
    const int answer =
        platform::MessageBox(platform::MultiByteToWide(platform::CP_THREAD_ACP, text),
                             platform::MultiByteToWide(platform::CP_THREAD_ACP, caption),
                             platform::MB_OKCANCEL | platform::MB_ICONERROR);
    if (answer == platform::IDOK && ClaimRestart()) RestartAfterFault();
}

bool Exception::TakeRestartAllowance() {
    EnsurePrepared();
    if (gState.load() != kIdle) return false;
    return TakeAllowance(*Plan());
}

bool Exception::RestartUnderWay() { return gState.load() == kRestarting; }

bool Exception::RunsTheRestart(std::thread::id thread) {
    return gState.load() == kRestarting && thread == gRestartThread.load();
}

void Exception::BeginShutdown(int exitCode) {
    for (;;) {
        int state = gState.load();
        if (state == kRestarting) {
            if (tOwner) return;  // the restart's own shutdown
            WaitForEnd();        // the restart ends the process
        }
        if (state == kEnding) {
            if (tOwner) {
                ++tEndDepth;
                return;
            }
            gState.wait(kEnding);  // bounded by that shutdown's watchdog
            continue;
        }
        if (gState.compare_exchange_strong(state, kEnding)) {
            tOwner = true;
            tEndDepth = 1;
            gEndCode.store(exitCode);
            EnsurePrepared();
            gWatchdog.Arm(Watchdog::kShutdown, Plan()->limitMs);
            platform::EndQuestions();
            return;
        }
    }
}

void Exception::EndShutdown() {
    if (gState.load() != kEnding || !tOwner || --tEndDepth > 0) return;
    gWatchdog.Disarm(Watchdog::kShutdown);
    tOwner = false;
    gState.store(kEnded);
    gState.notify_all();
}

void Exception::EndNow(int exitCode) {
    int idle = kIdle;
    if (gState.compare_exchange_strong(idle, kEnding)) gEndCode.store(exitCode);
    Finish();
}

void Exception::Restart(bool announce) {
    // A second request while a restart runs: that restart ends the process.
    if (!ClaimRestart()) WaitForEnd();
    BeginRestart(announce, true);
    ShutDownAndFinish();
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
    if (RunsTheRestart(thread->get_id())) return false;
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
