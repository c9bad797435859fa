// The end of the process: who ends it (a restart, or the shutdown at the end of the session), the
// watchdog that ends it when that hangs, the restart and the shutdown. What runs after a fault
// allocates nothing until the watchdog is armed (see ExceptionState.h).
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/Exception.h"
#include "core/ExceptionState.h"
#include "core/Logger.h"
#include "platform/process/spawn.h"
#include "platform/ui/ui.h"

namespace exception_internal {

namespace {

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
                                  plan->exeDir, HandedTimes());
    }
    platform::ExitProcess(1);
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
            gRestartArgs.store(plan && TakeAllowance(*plan) == Allowance::kGranted ? 1 : 0);
        }
        Finish();
    }

    std::once_flag started_;
    int fds_[2] = {-1, -1};
    std::atomic<int> faults_{0};
    std::atomic<std::int64_t> deadline_[kSlots] = {kNever, kNever};
};

// Constant-initialised: a guard made by another file's static objects may start it early.
constinit Watchdog gWatchdog;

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
        const std::function<void()> shutdown = ShutdownHook();
        if (shutdown) shutdown();
    } catch (...) {}
    Finish();
}

}  // namespace

// ---- what the translator and the worker threads ask ----

[[noreturn]] void WaitForEnd() {
    // The thread that ends the process does so.
    for (;;) pause();
}

bool RestartedByOtherThread() { return gState.load() == kRestarting && !tOwner; }

bool RestartClosed() {
    const int state = gState.load();
    return state == kEnding || state == kEnded || (state == kRestarting && !tOwner);
}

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

[[noreturn]] void RestartAfterFault() {
    const Prepared* plan = Plan();
    const Allowance allowance = plan ? TakeAllowance(*plan) : Allowance::kGranted;
    BeginRestart(true, allowance == Allowance::kGranted);
    if (allowance == Allowance::kLimitReached) {
        ZAVO_LOG(LOG_ERROR, "Exception::Translate",
                 "再起動の上限({%d}回/{%d}秒)に達したため、再起動せずに終了します。",
                 kRestartLimit, static_cast<int>(kRestartWindowSeconds));
    } else if (allowance == Allowance::kUncounted) {
        ZAVO_LOG(LOG_ERROR, "Exception::Translate",
                 "再起動の回数を記録できないため、再起動せずに終了します。");
    }
    ShutDownAndFinish();
}

void StartWatchdog() { gWatchdog.StartOnce(); }

void ArmFaultWatchdog(std::int64_t ms) { gWatchdog.Arm(Watchdog::kFault, ms); }

void DisarmFaultWatchdog() { gWatchdog.Disarm(Watchdog::kFault); }

}  // namespace exception_internal

using namespace exception_internal;

Exception::RestartAllowance Exception::TakeRestartAllowance() {
    EnsurePrepared();
    if (gState.load() != kIdle) return RestartAllowance::kUnderWay;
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
    // A request while a restart or the end runs: that one ends the process, and its shutdown
    // may be waiting for this thread to end.
    if (!ClaimRestart()) throw RestartDeclined{};
    BeginRestart(announce, true);
    ShutDownAndFinish();
}
