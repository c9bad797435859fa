// The worker threads: every one starts through StartThread, so that the translator is in place
// before its body runs, and its owner ends it with StopThread (core/Worker.h wraps the two with a
// run flag and a stop signal). Run is the same guard with a recovery point for the message loop.
#include <exception>
#include <functional>
#include <thread>

#include "core/Exception.h"
#include "core/ExceptionState.h"
#include "core/Logger.h"

namespace {

using exception_internal::kFile;

void CallFunction(void* arg) { (*static_cast<const std::function<void()>*>(arg))(); }

void CallWorker(void* arg) {
    const auto& function = *static_cast<const std::function<void()>*>(arg);
    try {
        function();
    } catch (const Exception::RestartDeclined&) {
        // The process is ending by another thread's hand: this thread simply ends.
    } catch (const std::exception& e) {
        ZAVO_LOG(LOG_ERROR, "Exception::ThreadMain",
                 "ワーカースレッドが例外により終了しました。({%s})", e.what());
    } catch (...) {
        ZAVO_LOG(LOG_ERROR, "Exception::ThreadMain",
                 "ワーカースレッドが不明な例外により終了しました。");
    }
}

}  // namespace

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
    if (!completed && exception_internal::RestartedByOtherThread())
        exception_internal::WaitForEnd();
    return completed;
}
