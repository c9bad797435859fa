// The one shape of an owned worker: its start (and a start that fails), its stop with the cut and
// the bound, and a stop run on the worker's own thread.
#include "core/Worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/Logger.h"
#include "fakes/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using zavo_test::LogCapture;

// A gate that a test opens once: threads wait on it with a limit.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool Wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

TEST(WorkerTest, StopClearsTheFlagStopsTheSignalCutsAndJoins) {
    Worker worker;
    std::atomic<bool> ended{false};
    Gate cut;
    ASSERT_TRUE(worker.Start(
        "zavo-test",
        [&] {
            // One waits on the signal, the other on what the cut releases.
            while (worker.Running()) worker.Signal().WaitFor(60000);
            cut.Wait();
            ended = true;
        },
        "test", "WorkerTest"));
    EXPECT_TRUE(worker.Held());
    EXPECT_TRUE(worker.Running());
    worker.Stop([&] { cut.Open(); });
    EXPECT_TRUE(ended);
    EXPECT_FALSE(worker.Held());
    EXPECT_FALSE(worker.Running());
    EXPECT_TRUE(worker.WaitDone(0)) << "no thread is held";
    worker.Stop();  // nothing held: nothing happens
}

// A log that opens a gate once a line holding `piece` is written, and counts such lines.
class GateLog : public Logger {
public:
    GateLog(std::string piece, Gate& gate) : piece_(std::move(piece)), gate_(gate) {
        const std::string pattern = dir_.path() + "/gate.log";
        Start(ADD_FUNCTION | ADD_LEVEL, 0x00FFFFF0, pattern.c_str(), 0);
    }
    ~GateLog() override { Stop(); }
    std::string lines;

protected:
    void WriteRecord(const LogData& record) override {
        if (record.text.find(piece_) == std::string::npos) return;
        lines += record.text + "\n";
        gate_.Open();
    }

private:
    zavo_test::TempDir dir_;
    std::string piece_;
    Gate& gate_;
};

// A body that the cut does not reach: one WARN line after the bound, and the stop still joins it
// (it never lets go of a thread that would go on using its owner).
TEST(WorkerTest, AStopPastItsBoundLogsOneLineAndStillJoins) {
    std::atomic<bool> ended{false};
    Gate late;
    {
        GateLog log("zavo-late", late);  // the WARN line opens the gate
        Worker worker({.stopBoundMs = 50});
        ASSERT_TRUE(worker.Start(
            "zavo-late",
            [&] {
                late.Wait();
                ended = true;
            },
            "test", "WorkerTest"));
        worker.Stop();
        EXPECT_TRUE(ended) << "joined, not let go";
        log.Stop();
        EXPECT_EQ(log.lines, "スレッド(zavo-late)が50ミリ秒以内に終了しません。終了を待ちます。\n");
    }
}

TEST(WorkerTest, AStopOnTheWorkersOwnThreadDoesNotWaitForIt) {
    Worker worker;
    Gate stopped;
    std::atomic<bool> held{true};
    ASSERT_TRUE(worker.Start(
        "zavo-self",
        [&] {
            EXPECT_TRUE(worker.OnWorkerThread());
            worker.Stop();  // as a restart's shutdown on this very thread does
            held = worker.Held();
            stopped.Open();
        },
        "test", "WorkerTest"));
    ASSERT_TRUE(stopped.Wait());
    EXPECT_FALSE(held);
    EXPECT_FALSE(worker.OnWorkerThread());
}

// A body that ends by an exception is done as soon as its thread is: its stop neither waits for
// the bound nor says that the thread does not end.
TEST(WorkerTest, ABodyEndedByAnExceptionIsDoneAndStopsAtOnce) {
    LogCapture log;
    Worker worker({.stopBoundMs = 5000});
    ASSERT_TRUE(worker.Start(
        "zavo-throws", [] { throw std::runtime_error("gone"); }, "test", "WorkerTest"));
    EXPECT_TRUE(worker.WaitDone(5000)) << "the end of the body was not seen";
    worker.Stop();
    EXPECT_EQ(LogCapture::Count(log.Text(), "終了しません"), 0);
}

// Two threads start one worker at once, many times: at no moment do two of its bodies run,
// and the last stop leaves none behind (each start stopped the thread before it).
TEST(WorkerTest, StartsFromTwoThreadsAtOnceNeverLeaveAThreadBehind) {
    Worker worker;
    std::mutex mutex;
    std::condition_variable changed;
    int alive = 0;
    int most = 0;
    // Counted down when the body's thread has ended, not merely its body.
    struct Leave {
        std::mutex* mutex = nullptr;
        std::condition_variable* changed = nullptr;
        int* alive = nullptr;
        ~Leave() {
            if (!mutex) return;
            std::lock_guard<std::mutex> lock(*mutex);
            --*alive;
            changed->notify_all();
        }
    };
    auto body = [&] {
        static thread_local Leave leave;
        {
            std::lock_guard<std::mutex> lock(mutex);
            most = std::max(most, ++alive);
        }
        leave.mutex = &mutex;
        leave.changed = &changed;
        leave.alive = &alive;
        while (worker.Running()) worker.Signal().WaitFor(60000);
    };
    for (int round = 0; round < 100; ++round) {
        std::latch ready(2);
        auto start = [&] {
            ready.arrive_and_wait();
            worker.Start("zavo-twice", body, "test", "WorkerTest");
        };
        std::thread a(start), b(start);
        a.join();
        b.join();
        worker.Stop();
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return alive == 0; }))
            << "a body still runs after the stop in round " << round;
        ASSERT_EQ(most, 1) << "two bodies ran at once in round " << round;
    }
}

TEST(WorkerTest, AStartThatFailsIsLoggedOnceAndReported) {
    LogCapture log;
    Worker worker({.failedStarts = 1});
    bool ran = false;
    EXPECT_FALSE(worker.Start(
        "zavo-none", [&] { ran = true; }, "Owner.cpp", "Owner::Start"));
    EXPECT_FALSE(worker.Held());
    EXPECT_FALSE(worker.Running());
    EXPECT_EQ(worker.StartError(), int(std::errc::resource_unavailable_try_again));
    worker.Stop();
    EXPECT_FALSE(ran);
    EXPECT_EQ(LogCapture::Count(log.Text(),
                                "Owner::Start [ERROR] : スレッドの作成に失敗しました。"
                                "(エラーコード:11)"),
              1);
    // The next start works again.
    EXPECT_TRUE(worker.Start(
        "zavo-again", [] {}, "Owner.cpp", "Owner::Start"));
    EXPECT_TRUE(worker.WaitDone(10000));
}

}  // namespace
