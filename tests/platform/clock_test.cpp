#include "platform/system/clock.h"

#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/BlockedCall.h"

namespace {

class ManualClock : public ::testing::Test {
protected:
    void SetUp() override { platform::UseManualClockForTest(1000, 5'000'000); }
    void TearDown() override { platform::UseRealClockForTest(); }
};

// Waits until `done` is set, bounded by real time so a fault cannot hang the suite.
bool Eventually(const std::atomic<bool>& done) {
    for (int i = 0; i < 5000 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done;
}

TEST_F(ManualClock, TimeMovesOnlyWhenTheTestAdvancesIt) {
    EXPECT_EQ(platform::SteadyNowMs(), 1000);
    EXPECT_EQ(platform::WallNowUs(), 5'000'000);
    platform::AdvanceClockForTest(250);
    EXPECT_EQ(platform::SteadyNowMs(), 1250);
    EXPECT_EQ(platform::WallNowUs(), 5'250'000);
}

TEST_F(ManualClock, AWaitEndsWhenTheDeadlineIsReachedAndNotBefore) {
    platform::StopSignal stop;
    std::atomic<bool> done{false};
    bool stopped = true;
    std::thread waiter([&] {
        stopped = stop.WaitUntil(1500);  // absolute: the thread may start late
        done = true;
    });
    platform::AdvanceClockForTest(499);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    platform::AdvanceClockForTest(1);
    EXPECT_TRUE(Eventually(done));
    waiter.join();
    EXPECT_FALSE(stopped);
}

TEST_F(ManualClock, StopCutsAWaitShort) {
    platform::StopSignal stop;
    std::atomic<bool> done{false};
    bool stopped = false;
    std::thread waiter([&] {
        stopped = stop.WaitFor(1'000'000);
        done = true;
    });
    stop.Stop();
    EXPECT_TRUE(Eventually(done));
    waiter.join();
    EXPECT_TRUE(stopped);
    // A stopped signal ends every later wait at once, until it is reset.
    EXPECT_TRUE(stop.WaitFor(1'000'000));
    stop.Reset();
    EXPECT_FALSE(stop.WaitFor(0));
}

// A wake ends the wait under way, or the next one if it came first, once; the tests see what the
// waiter waits for and how often it woke.
TEST_F(ManualClock, AWakeEndsOneWaitAndTheTestsSeeTheWaitersDeadline) {
    platform::StopSignal signal;
    EXPECT_FALSE(signal.WaitIdleForTest(0)) << "nobody waits";
    signal.Wake();
    EXPECT_FALSE(signal.WaitFor(1'000'000)) << "a wake that came first ends the next wait";

    std::atomic<int> ends{0};
    std::thread waiter([&] {
        while (!signal.WaitUntil(platform::StopSignal::kNoDeadline)) {
            // The second wake is followed by a wait of 500 ms.
            if (++ends == 2 && signal.WaitFor(500)) break;
        }
    });
    auto deadline = [&] {
        std::int64_t at = -1;
        EXPECT_TRUE(signal.WaitIdleForTest(5000, &at));
        return at;
    };
    EXPECT_EQ(deadline(), platform::StopSignal::kNoDeadline);
    platform::AdvanceClockForTest(1'000'000);
    EXPECT_EQ(deadline(), platform::StopSignal::kNoDeadline);
    EXPECT_EQ(ends, 0) << "time does not end a wait without a deadline";
    signal.Wake();
    EXPECT_EQ(deadline(), platform::StopSignal::kNoDeadline);
    EXPECT_EQ(ends, 1);
    signal.Wake();
    EXPECT_EQ(deadline(), 1'001'500);
    platform::AdvanceClockForTest(499);
    EXPECT_EQ(deadline(), 1'001'500);
    platform::AdvanceClockForTest(1);
    EXPECT_EQ(deadline(), platform::StopSignal::kNoDeadline);
    EXPECT_EQ(signal.WakeupsForTest(), 4u) << "the early wake, two wakes and one deadline";
    signal.Stop();
    waiter.join();
    EXPECT_EQ(ends, 2);
}

TEST(RealClock, AWaitWithoutEndSleepsUntilTheStop) {
    platform::StopSignal stop;
    blocked_call::ThreadId id;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        id.Publish();
        EXPECT_TRUE(stop.WaitUntil(std::numeric_limits<std::int64_t>::max()));
        done = true;
    });
    // Asleep in the kernel, not turning round its loop.
    EXPECT_TRUE(blocked_call::WaitUntilSleepingIn(id, SYS_futex));
    stop.Stop();
    waiter.join();
    EXPECT_TRUE(done);
}

TEST(RealClock, SteadyTimeAdvancesAndATimedWaitReturns) {
    platform::StopSignal stop;
    const std::int64_t start = platform::SteadyNowMs();
    EXPECT_FALSE(stop.WaitFor(20));
    EXPECT_GE(platform::SteadyNowMs() - start, 20);
}

}  // namespace
