#include "platform/system/clock.h"

#include <atomic>
#include <chrono>
#include <set>

#include "platform/process/fault.h"

namespace platform {

// Every TimedCondition is listed, so that a change of the manual clock can wake its waiters. Lock
// order: the list's mutex, then a condition's own mutex (never the other way round: a waiter holds
// only its own mutex, and a condition is added and removed without it).
struct ClockControl {
    static ClockControl& Get() {
        static ClockControl* control =
            new ClockControl;  // never destroyed: threads may outlive main
        return *control;
    }

    void WakeAll() {
        std::lock_guard<std::mutex> guard(listMutex);
        for (TimedCondition* c : conditions) {
            std::lock_guard<std::mutex> lock(c->mutex_);
            c->cv_.notify_all();
        }
    }

    std::atomic<bool> manual{false};
    std::atomic<std::int64_t> steadyMs{0};
    std::atomic<std::int64_t> wallUs{0};
    std::mutex listMutex;
    std::set<TimedCondition*> conditions;
};

std::int64_t SteadyNowMs() {
    ClockControl& c = ClockControl::Get();
    if (c.manual.load(std::memory_order_acquire)) return c.steadyMs.load();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t SteadyNowUs() {
    ClockControl& c = ClockControl::Get();
    if (c.manual.load(std::memory_order_acquire)) return c.steadyMs.load() * 1000;
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t WallNowUs() {
    ClockControl& c = ClockControl::Get();
    if (c.manual.load(std::memory_order_acquire)) return c.wallUs.load();
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

TimedCondition::TimedCondition() {
    ClockControl& c = ClockControl::Get();
    std::lock_guard<std::mutex> guard(c.listMutex);
    c.conditions.insert(this);
}

TimedCondition::~TimedCondition() {
    ClockControl& c = ClockControl::Get();
    std::lock_guard<std::mutex> guard(c.listMutex);
    c.conditions.erase(this);
}

void TimedCondition::WaitOnce(std::unique_lock<std::mutex>& lock, std::int64_t deadlineMs) {
    if (ClockControl::Get().manual.load(std::memory_order_acquire)) {
        // Manual time moves only by AdvanceClockForTest, which notifies under this mutex.
        cv_.wait(lock);
        return;
    }
    using namespace std::chrono;
    // A deadline past what the clock can hold ("until stopped") would wrap into the past and
    // make every wait return at once.
    constexpr std::int64_t kFarMs =
        duration_cast<milliseconds>(steady_clock::duration::max()).count() / 2;
    if (deadlineMs >= kFarMs) {
        cv_.wait(lock);
        return;
    }
    cv_.wait_until(lock, steady_clock::time_point(milliseconds(deadlineMs)));
}

bool StopSignal::WaitFor(std::int64_t ms) {
    const std::int64_t now = SteadyNowMs();
    return WaitUntil(ms >= kNoDeadline - now ? kNoDeadline : now + ms);
}

bool StopSignal::WaitUntil(std::int64_t deadlineMs) {
    std::unique_lock<std::mutex> lock(cond_.Mutex());
    HeldAcrossWait held(cond_.Mutex());
    waiting_ = true;
    deadline_ = deadlineMs;
    idle_.notify_all();
    cond_.WaitUntil(lock, deadlineMs, [this] { return stopped_ || woken_; });
    waiting_ = false;
    woken_ = false;
    ++wakeups_;
    return stopped_;
}

void StopSignal::Stop() {
    std::lock_guard<std::mutex> lock(cond_.Mutex());
    stopped_ = true;
    cond_.NotifyAll();
}

void StopSignal::Wake() {
    std::lock_guard<std::mutex> lock(cond_.Mutex());
    woken_ = true;
    cond_.NotifyAll();
}

void StopSignal::Reset() {
    std::lock_guard<std::mutex> lock(cond_.Mutex());
    stopped_ = false;
    woken_ = false;
}

bool StopSignal::Stopped() {
    std::lock_guard<std::mutex> lock(cond_.Mutex());
    return stopped_;
}

bool StopSignal::WaitIdleForTest(std::int64_t ms, std::int64_t* deadlineMs) {
    std::unique_lock<std::mutex> lock(cond_.Mutex());
    // The clock may be moved while this waits: look again now and then, not only when notified.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto idle = [&] { return waiting_ && !woken_ && !stopped_ && deadline_ > SteadyNowMs(); };
    while (!idle() && std::chrono::steady_clock::now() < end)
        idle_.wait_for(lock, std::chrono::milliseconds(1));
    if (!idle()) return false;
    if (deadlineMs) *deadlineMs = deadline_;
    return true;
}

std::uint64_t StopSignal::WakeupsForTest() {
    std::lock_guard<std::mutex> lock(cond_.Mutex());
    return wakeups_;
}

void UseManualClockForTest(std::int64_t steadyMs, std::int64_t wallUs) {
    ClockControl& c = ClockControl::Get();
    c.steadyMs = steadyMs;
    c.wallUs = wallUs;
    c.manual.store(true, std::memory_order_release);
    c.WakeAll();
}

void AdvanceClockForTest(std::int64_t ms) {
    ClockControl& c = ClockControl::Get();
    c.steadyMs += ms;
    c.wallUs += ms * 1000;
    c.WakeAll();
}

void UseRealClockForTest() {
    ClockControl& c = ClockControl::Get();
    c.manual.store(false, std::memory_order_release);
    c.WakeAll();
}

bool ManualClockForTest() { return ClockControl::Get().manual.load(std::memory_order_acquire); }

}  // namespace platform
