#include "core/Worker.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <system_error>

#include "core/Exception.h"
#include "core/Logger.h"
#include "platform/process/ids.h"

namespace {

constexpr const char* kFile = "Worker.cpp";

}  // namespace

// The end of one run of the body, shared with its thread so that it outlives neither.
struct Worker::Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;

    void Mark() {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    }
    // Real time: a test that holds the program's clock still must not hold a stop with it.
    bool WaitFor(std::int64_t ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                                [this] { return done; });
    }
};

Worker::Worker() : Worker(Limits{}) {}

Worker::Worker(const Limits& limits) : limits_(limits), failsLeft_(limits.failedStarts) {}

Worker::~Worker() { Stop(); }

bool Worker::Start(const char* name, std::function<void()> body, const char* file,
                   const char* tag) {
    MutexLock control(control_);
    StopHeld({});
    auto done = std::make_shared<Done>();
    std::string threadName = name != nullptr ? name : "";
    running_.exchange(true);
    signal_.Reset();
    MutexLock lock(lock_);
    try {
        if (failsLeft_ > 0) {
            --failsLeft_;
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        thread_ = Exception::StartThread([done, threadName, body = std::move(body)] {
            // Marked as the thread ends: an exception or a fault may end the body before any
            // line after it, but the thread's own objects are destroyed all the same.
            struct MarkAtEnd {
                std::shared_ptr<Done> done;
                ~MarkAtEnd() {
                    if (done) done->Mark();
                }
            };
            static thread_local MarkAtEnd end;
            end.done = done;
            platform::SetCurrentThreadName(threadName.c_str());
            if (body) body();
        });
    } catch (const std::system_error& e) {
        return Failed(e.code().value(), file, tag);
    } catch (const std::exception&) {
        return Failed(static_cast<int>(std::errc::not_enough_memory), file, tag);
    }
    startError_ = 0;
    done_ = std::move(done);
    name_ = std::move(threadName);
    return true;
}

bool Worker::Failed(int code, const char* file, const char* tag) {
    running_.exchange(false);
    startError_ = code;
    ZAVO_LOG_AT(LOG_ERROR, file, __LINE__, tag, "スレッドの作成に失敗しました。(エラーコード:{%d})",
                code);
    return false;
}

void Worker::Stop(const std::function<void()>& cut) {
    if (OnWorkerThread()) {
        StopHeld(cut);
        return;
    }
    MutexLock control(control_);
    StopHeld(cut);
}

void Worker::StopHeld(const std::function<void()>& cut) {
    running_.exchange(false);
    signal_.Stop();
    if (cut) cut();
    std::thread* thread;
    std::shared_ptr<Done> done;
    std::string name;
    {
        MutexLock lock(lock_);
        thread = thread_;
        thread_ = nullptr;
        done = std::move(done_);
        name = name_;
    }
    if (thread == nullptr) return;
    const std::thread::id id = thread->get_id();
    if (id == std::this_thread::get_id() || Exception::RunsTheRestart(id)) {
        // It runs the shutdown that stops it: it never gets back to its body.
        if (thread->joinable()) thread->detach();
        delete thread;
        return;
    }
    const int bound = limits_.stopBoundMs;
    if (done && !done->WaitFor(bound)) {
        ZAVO_LOG(LOG_WARN, "Worker::Stop",
                 "スレッド({%s})が{%d}ミリ秒以内に終了しません。終了を待ちます。", name, bound);
    }
    if (thread->joinable()) thread->join();
    delete thread;
}

bool Worker::WaitDone(std::int64_t ms) {
    std::shared_ptr<Done> done;
    {
        MutexLock lock(lock_);
        if (thread_ == nullptr) return true;
        // It runs a restart's shutdown: it will not get back to its body.
        if (Exception::RunsTheRestart(thread_->get_id())) return true;
        done = done_;
    }
    return done == nullptr || done->WaitFor(ms);
}

bool Worker::Held() {
    MutexLock lock(lock_);
    return thread_ != nullptr;
}

bool Worker::OnWorkerThread() {
    MutexLock lock(lock_);
    return thread_ != nullptr && thread_->get_id() == std::this_thread::get_id();
}
