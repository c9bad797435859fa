#pragma once
// Work that other threads hand to the application's command thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

enum CommandCode : int {
    COMMAND_SAVE_INTERNET_SETTINGS = 0x000,
    COMMAND_APPLY_INTERNET_SETTINGS = 0x001,
    COMMAND_QUIT = 0x0FF,
    COMMAND_NOTIFY_INFO = 0x100,
    COMMAND_NOTIFY_WARNING = 0x101,
    COMMAND_NOTIFY_ERROR = 0x102,
    COMMAND_DEVICES_CHANGED = 0x200,
    COMMAND_SERVER_CONFIG_LOADED = 0x1000,
    COMMAND_SERVER_CONFIG_RELOADED = 0x1001,
    COMMAND_SERVER_CONFIG_PAUSE = 0x1002,
    COMMAND_UPDATE_DOWNLOADED = 0x1100,
    COMMAND_APPLY_UPDATE = 0x1101,
};

class Command {
public:
    Command(int code, int param, const char* text)
        : code(code), param(param), text(text ? text : "") {}
    virtual ~Command() = default;

    int code;
    int param;
    std::string text;
};

// First in, first out; posting never waits for the execution. The queue owns what waits
// in it, so commands posted after the stop code are freed with the queue.
class CommandQueue {
public:
    using Handler = std::function<void(const Command&)>;

    // Any thread, also a handler on the command thread.
    void Post(int code, int param, const char* text);
    // The command thread's body: runs the commands one at a time, outside the lock, in
    // posting order, and returns after COMMAND_QUIT has run. A handler that throws is
    // logged and the next command runs.
    void Run(const Handler& handler);
    // Drops what is still queued (commands posted after the stop code).
    void Clear();
    std::size_t Size();

private:
    std::unique_ptr<Command> Take();

    std::mutex commandMutex;
    std::condition_variable commandSignal;
    std::deque<std::unique_ptr<Command>> commandQueue;
};
