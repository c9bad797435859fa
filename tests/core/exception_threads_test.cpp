// The worker threads of the crash guard: their start, join and stop, and Run.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/Exception.h"
#include "log_capture.h"
#include "platform/process/fault.h"

namespace {

// Runs on a fresh thread so the check starts with no translator installed there. StartThread must
// install one on the calling thread as well as on the new thread, which the lambda reports through
// guarded.
TEST(ExceptionThreads, StartThreadGuardsTheCallerAndTheNewThread) {
    std::thread([] {
        EXPECT_EQ(platform::GetTranslator(), nullptr);
        std::atomic<bool> guarded{false};
        std::thread* t =
            Exception::StartThread([&] { guarded = platform::GetTranslator() != nullptr; });
        EXPECT_NE(platform::GetTranslator(), nullptr);
        EXPECT_TRUE(Exception::JoinThread(t));
        delete t;
        EXPECT_TRUE(guarded);
    }).join();
}

// The worker spins on ready so that t is assigned before it calls JoinThread on its own handle;
// that call returns false instead of joining itself. The outer join succeeds once, then returns
// false for a handle already joined and for null.
TEST(ExceptionThreads, JoinThreadNeverJoinsTheCallingThread) {
    std::atomic<bool> selfJoined{true};
    std::thread* t = nullptr;
    std::atomic<bool> ready{false};
    t = Exception::StartThread([&] {
        while (!ready) std::this_thread::yield();
        selfJoined = Exception::JoinThread(t);  // a stop run on the thread it stops
    });
    ready = true;
    EXPECT_TRUE(Exception::JoinThread(t));
    EXPECT_FALSE(selfJoined);
    EXPECT_FALSE(Exception::JoinThread(t));  // already joined
    EXPECT_FALSE(Exception::JoinThread(nullptr));
    delete t;
}

// StopThread takes the pointer by reference, joins a thread stopped from elsewhere and sets the
// pointer to null; a null pointer is left as it is.
TEST(ExceptionThreads, StopThreadJoinsOrDetachesOnItselfAndClearsThePointer) {
    std::thread* joined = Exception::StartThread([] {});
    Exception::StopThread(joined);
    EXPECT_EQ(joined, nullptr);
    Exception::StopThread(joined);  // null: nothing happens

    // Stopped from its own thread (a restart's shutdown): detached and freed, never joined.
    std::atomic<bool> cleared{false};
    std::thread* handle = nullptr;
    std::mutex m;
    // Holding m keeps the worker from reading handle until StartThread has returned and the
    // assignment is done.
    std::unique_lock<std::mutex> hold(m);
    handle = Exception::StartThread([&] {
        std::lock_guard<std::mutex> wait(m);
        std::thread* mine = handle;
        Exception::StopThread(mine);
        cleared = (mine == nullptr);
    });
    hold.unlock();
    // A detached thread cannot be joined, so the test polls for up to about five seconds for the
    // worker to report.
    for (int i = 0; i < 5000 && !cleared; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(cleared);
}

// The three workers end by a std::exception, by calling an empty std::function (reported as
// bad_function_call), and by throwing a non-exception value. Each must be logged once at error
// level while the bystander keeps counting, and these three lines must be the only ones.
TEST(ExceptionThreads, ExceptionEndingAWorkerIsLoggedAsAnErrorAndOthersGoOn) {
    LogCapture capture(0x00F00000);  // errors only
    std::atomic<bool> stop{false};
    std::atomic<long> progress{0};
    std::thread* bystander = Exception::StartThread([&] {
        while (!stop) {
            ++progress;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread* thrower = Exception::StartThread([] { throw std::runtime_error("disk on fire"); });
    std::thread* empty = Exception::StartThread(std::function<void()>());
    std::thread* other = Exception::StartThread([] { throw 42; });
    for (std::thread* t : {thrower, empty, other}) {
        EXPECT_TRUE(Exception::JoinThread(t));
        delete t;
    }
    const long before = progress;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to ten seconds for three more ticks after the throwers have ended, showing that the
    // bystander survived them.
    while (progress < before + 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(progress, before + 3);
    stop = true;
    Exception::JoinThread(bystander);
    delete bystander;

    const auto lines = capture.Lines();
    auto has = [&](const std::string& text) {
        for (const auto& l : lines) {
            if (l == text) return true;
        }
        return false;
    };
    EXPECT_TRUE(has("ワーカースレッドが例外により終了しました。(disk on fire)"));
    EXPECT_TRUE(has("ワーカースレッドが例外により終了しました。(bad_function_call)"));
    EXPECT_TRUE(has("ワーカースレッドが不明な例外により終了しました。"));
    EXPECT_EQ(lines.size(), 3u);
}

// Run returns true when the callable completes and lets whatever it throws propagate to the
// caller, unlike a started thread, which logs it.
TEST(ExceptionThreads, RunCompletesOrLetsExceptionsThrough) {
    int ran = 0;
    EXPECT_TRUE(Exception::Run([&] { ++ran; }));
    EXPECT_EQ(ran, 1);
    EXPECT_THROW(Exception::Run([] { throw std::logic_error("x"); }), std::logic_error);
}

}  // namespace
