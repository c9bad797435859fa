/*
 * A first-in, first-out queue between threads. Post appends under the condition's mutex and wakes
 * one waiter. Run, on the command thread, loops on Take, waits until the timed work's deadline,
 * and runs each command outside the lock. It stops after COMMAND_QUIT.
 */
#include "app/Command.h"

#include <exception>

#include "core/Logger.h"
#include "platform/process/fault.h"

namespace {

// The command thread belongs to the application object: its lines carry that file's tag.
constexpr const char* kFile = "ZAVO3.cpp";

}  // namespace

void CommandQueue::Post(int code, int param, const char* text) {
    // The command is built before the lock is taken, so the allocation and string copy do not hold
    // up the command thread.
    auto command = std::make_unique<Command>(code, param, text);
    std::lock_guard<std::mutex> lock(commandSignal.Mutex());
    commandQueue.push_back(std::move(command));
    commandSignal.NotifyOne();
}

std::unique_ptr<Command> CommandQueue::Take(std::int64_t deadlineMs) {
    std::unique_lock<std::mutex> lock(commandSignal.Mutex());
    platform::HeldAcrossWait held(commandSignal.Mutex());
    // A false return means the deadline passed with nothing queued; Run reads the null as the
    // timed work falling due.
    if (!commandSignal.WaitUntil(lock, deadlineMs, [this] { return !commandQueue.empty(); }))
        return nullptr;
    std::unique_ptr<Command> command = std::move(commandQueue.front());
    commandQueue.pop_front();
    return command;
}

void CommandQueue::Run(const Handler& handler, const TimedWork& timed) {
    for (;;) {
        // With no timed work, kNoDeadline makes Take wait until a command comes, so timed.run is
        // never reached.
        const std::int64_t due = timed.due ? timed.due() : platform::StopSignal::kNoDeadline;
        std::unique_ptr<Command> command = Take(due);
        if (!command) {
            timed.run();
            continue;
        }
        try {
            handler(*command);
        } catch (const std::exception& e) {
            ZAVO_LOG(LOG_ERROR, "ZAVO3::CommandThread",
                     "コマンドの実行に失敗しました。[code:{%d}] {%s}", command->code, e.what());
        } catch (...) {
            ZAVO_LOG(LOG_ERROR, "ZAVO3::CommandThread", "コマンドの実行に失敗しました。[code:{%d}]",
                     command->code);
        }
        // The code is checked after the handler, so the quit command itself runs; anything queued
        // behind it stays until Clear.
        if (command->code == COMMAND_QUIT) return;
    }
}

void CommandQueue::Clear() {
    // The deque is swapped out under the lock and destroyed after the lock is released, so command
    // destructors never run while Post or Take wait on it.
    std::deque<std::unique_ptr<Command>> rest;
    {
        std::lock_guard<std::mutex> lock(commandSignal.Mutex());
        rest.swap(commandQueue);
    }
}

std::size_t CommandQueue::Size() {
    std::lock_guard<std::mutex> lock(commandSignal.Mutex());
    return commandQueue.size();
}
