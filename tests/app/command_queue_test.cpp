/*
 * Tests the command queue by running it on its own thread through a small runner that records each
 * command it handles. The tests check that commands run in posting order up to and including the
 * quit code and that commands posted by a handler go to the back. They also check that a throwing
 * handler does not end the loop, that timed work runs when a manual clock reaches its due time,
 * and that concurrent posters lose nothing. Every test ends the loop by posting the quit code.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/Command.h"
#include "platform/system/clock.h"

namespace {

// Equality over all three fields lets a whole run be compared against one expected list.
struct Seen {
    int code;
    int param;
    std::string text;
    bool operator==(const Seen& o) const {
        return code == o.code && param == o.param && text == o.text;
    }
};

// Runs the queue on a thread of its own and records what ran; `extra` may post or throw.
class Runner {
public:
    // Called after the command is recorded, so a command whose extra throws is still in seen.
    std::function<void(const Command&)> extra;
    CommandQueue queue;
    // Written only by the queue's thread; the test reads it only after Join.
    std::vector<Seen> seen;

    void Start() {
        thread = std::thread([this] {
            queue.Run([this](const Command& c) {
                seen.push_back({c.code, c.param, c.text});
                if (extra) extra(c);
            });
            // Set once Run returns; Join waits on this rather than on the thread, so it can give
            // up after a time limit.
            ended.set_value();
        });
    }
    // True once the thread has ended within `ms`. A thread still running then can be neither
    // joined nor left behind (it uses this object), so the test program ends at once.
    bool Join(int ms) {
        // get_future may be called only once per promise, so Join can be called at most once per
        // runner.
        if (ended.get_future().wait_for(std::chrono::milliseconds(ms)) !=
            std::future_status::ready) {
            std::fprintf(stderr, "the command thread did not end within %d ms\n", ms);
            // _Exit skips destructors, so the runner is never destroyed while its thread still
            // uses it.
            std::_Exit(1);
        }
        thread.join();
        return true;
    }
    std::thread thread;
    std::promise<void> ended;
};

TEST(CommandQueue, RunsInPostingOrderUpToAndIncludingTheStopCode) {
    Runner r;
    r.queue.Post(COMMAND_SAVE_INTERNET_SETTINGS, 0, "");
    r.queue.Post(COMMAND_NOTIFY_ERROR, 104, "text");
    // The null text is recorded as an empty string, as the expectation below shows.
    r.queue.Post(0x7777, 3, nullptr);  // unknown codes are taken like any other
    r.queue.Post(COMMAND_QUIT, 0, "");
    r.queue.Post(COMMAND_APPLY_INTERNET_SETTINGS, 1, "after");
    r.Start();
    ASSERT_TRUE(r.Join(5000));
    EXPECT_EQ(r.seen,
              (std::vector<Seen>{{0, 0, ""}, {258, 104, "text"}, {0x7777, 3, ""}, {255, 0, ""}}));
    // Posted after the stop code: kept until the queue goes, never run.
    EXPECT_EQ(r.queue.Size(), 1u);
    r.queue.Post(COMMAND_APPLY_UPDATE, 0, "");
    // Clear empties what is left, including what was posted after the stop code.
    r.queue.Clear();
    EXPECT_EQ(r.queue.Size(), 0u);
}

TEST(CommandQueue, CommandPostedByAHandlerRunsAfterEverythingQueuedBefore) {
    Runner r;
    r.extra = [&](const Command& c) {
        // Posted while a handler runs, so it lands behind the two pause commands already queued.
        if (c.code == COMMAND_UPDATE_DOWNLOADED) r.queue.Post(COMMAND_NOTIFY_INFO, 144, "");
        // Quit comes only from the last pause, so the loop still handles the notify posted earlier
        // before it ends.
        if (c.code == COMMAND_SERVER_CONFIG_PAUSE && c.param == 0)
            r.queue.Post(COMMAND_QUIT, 0, "");
    };
    r.queue.Post(COMMAND_UPDATE_DOWNLOADED, 1000, "/x/ZAVO3.1.exe");
    r.queue.Post(COMMAND_SERVER_CONFIG_PAUSE, 1, "");
    r.queue.Post(COMMAND_SERVER_CONFIG_PAUSE, 0, "");
    r.Start();
    ASSERT_TRUE(r.Join(5000));
    EXPECT_EQ(r.seen, (std::vector<Seen>{{COMMAND_UPDATE_DOWNLOADED, 1000, "/x/ZAVO3.1.exe"},
                                         {COMMAND_SERVER_CONFIG_PAUSE, 1, ""},
                                         {COMMAND_SERVER_CONFIG_PAUSE, 0, ""},
                                         {COMMAND_NOTIFY_INFO, 144, ""},
                                         {COMMAND_QUIT, 0, ""}}));
}

TEST(CommandQueue, AHandlerThatThrowsDoesNotEndTheThread) {
    Runner r;
    r.extra = [](const Command& c) {
        if (c.code == 1) throw std::runtime_error("filesystem error");
        // A thrown value of a non-exception type is covered too.
        if (c.code == 2) throw 42;
    };
    r.queue.Post(1, 0, "");
    r.queue.Post(2, 0, "");
    r.queue.Post(3, 0, "");
    r.queue.Post(COMMAND_QUIT, 0, "");
    r.Start();
    ASSERT_TRUE(r.Join(5000));
    ASSERT_EQ(r.seen.size(), 4u);
    // The third command ran after two throwing handlers, so neither of them ended the loop.
    EXPECT_EQ(r.seen[2].code, 3);
}

TEST(CommandQueue, TimedWorkRunsOnceItsTimeHasComeAndNotBefore) {
    // From here the queue's clock moves only through AdvanceClockForTest, from 1000.
    platform::UseManualClockForTest(1000, 0);
    CommandQueue queue;
    std::atomic<int> runs{0}, atMarker{-1};
    // The first function of the pair gives the due time and the second does the work; kNoDeadline
    // means nothing is due.
    std::atomic<std::int64_t> due{platform::StopSignal::kNoDeadline};
    std::thread thread([&] {
        queue.Run(
            [&](const Command& c) {
                // Due 500 after the starting time of 1000.
                if (c.code == 1) due = 1500;     // asks for the work at 1500
                if (c.code == 2) atMarker = runs.load();
            },
            {[&] { return due.load(); },
             [&] {
                 ++runs;
                 // Clearing the due time after the run keeps the later large clock jump from
                 // running the work again.
                 due = platform::StopSignal::kNoDeadline;
             }});
    });
    const auto waitFor = [](const std::atomic<int>& v, int n) {
        for (int i = 0; i < 1000 && v != n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return v == n;
    };
    queue.Post(1, 0, "");
    platform::AdvanceClockForTest(499);
    // Handled at 1499, so the marker records how many runs happened one millisecond before the due
    // time; zero means the work waited.
    queue.Post(2, 0, "");
    EXPECT_TRUE(waitFor(atMarker, 0)) << "not run a millisecond before its time";
    // The clock reaches 1500, so the work must now run exactly once.
    platform::AdvanceClockForTest(1);
    EXPECT_TRUE(waitFor(runs, 1));
    // A large jump; the run count stays at one because the due time was cleared.
    platform::AdvanceClockForTest(100000);
    queue.Post(COMMAND_QUIT, 0, "");
    thread.join();
    platform::UseRealClockForTest();
    EXPECT_EQ(runs, 1) << "asked for once, run once";
}

TEST(CommandQueue, ManyPostersLoseNothingAndKeepEachOnesOrder) {
    Runner r;
    r.Start();
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            // Each poster sends its own code with params 0 to 499 in order.
            for (int i = 0; i < kEach; ++i) r.queue.Post(0x2000 + t, i, "");
        });
    for (auto& p : posters) p.join();
    r.queue.Post(COMMAND_QUIT, 0, "");
    ASSERT_TRUE(r.Join(10000));
    ASSERT_EQ(r.seen.size(), static_cast<std::size_t>(kThreads * kEach + 1));
    std::vector<int> next(kThreads, 0);
    // The last entry, the quit code, is left out; the posters interleave, but each poster's params
    // must come in order 0, 1, 2 and so on.
    for (std::size_t i = 0; i + 1 < r.seen.size(); ++i) {
        int t = r.seen[i].code - 0x2000;
        ASSERT_EQ(r.seen[i].param, next[t]++);
    }
}

}  // namespace
