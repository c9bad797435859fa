#include "app/Command.h"

#include <exception>

#include "core/Logger.h"
#include "platform/fault.h"

namespace {

// The command thread belongs to the application object: its lines carry that file's tag.
constexpr const char* kFile = "ZAVO3.cpp";

}  // namespace

void CommandQueue::Post(int code, int param, const char* text) {
    auto command = std::make_unique<Command>(code, param, text);
    std::lock_guard<std::mutex> lock(commandMutex);
    commandQueue.push_back(std::move(command));
    commandSignal.notify_one();
}

std::unique_ptr<Command> CommandQueue::Take() {
    std::unique_lock<std::mutex> lock(commandMutex);
    platform::HeldAcrossWait held(commandMutex);
    commandSignal.wait(lock, [this] { return !commandQueue.empty(); });
    std::unique_ptr<Command> command = std::move(commandQueue.front());
    commandQueue.pop_front();
    return command;
}

void CommandQueue::Run(const Handler& handler) {
    for (;;) {
        std::unique_ptr<Command> command = Take();
        try {
            handler(*command);
        } catch (const std::exception& e) {
            ZAVO_LOG(LOG_ERROR, "ZAVO3::CommandThread",
                     "コマンドの実行に失敗しました。[code:{%d}] {%s}", command->code, e.what());
        } catch (...) {
            ZAVO_LOG(LOG_ERROR, "ZAVO3::CommandThread", "コマンドの実行に失敗しました。[code:{%d}]",
                     command->code);
        }
        if (command->code == COMMAND_QUIT) return;
    }
}

void CommandQueue::Clear() {
    std::deque<std::unique_ptr<Command>> rest;
    {
        std::lock_guard<std::mutex> lock(commandMutex);
        rest.swap(commandQueue);
    }
}

std::size_t CommandQueue::Size() {
    std::lock_guard<std::mutex> lock(commandMutex);
    return commandQueue.size();
}
