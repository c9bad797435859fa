#pragma once
// Work that other threads hand to the application's command thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/AppLink.h"
#include "platform/system/clock.h"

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
    // Work of the command thread that falls due at a time instead of being posted: `due` tells
    // the steady time (ms) at which `run` is wanted (platform::StopSignal::kNoDeadline: none); it
    // is asked anew before each wait. `run` runs, between commands, once that time has come; it
    // must move that time on or clear it. Both are given, or neither.
    struct TimedWork {
        std::function<std::int64_t()> due;
        std::function<void()> run;
    };

    // Any thread, also a handler on the command thread.
    void Post(int code, int param, const char* text);
    // The command thread's body: runs the commands one at a time, outside the lock, in
    // posting order, and returns after COMMAND_QUIT has run. A handler that throws is
    // logged and the next command runs.
    void Run(const Handler& handler, const TimedWork& timed = {});
    // Drops what is still queued (commands posted after the stop code).
    void Clear();
    std::size_t Size();

private:
    // The first command, or null when none came before the deadline.
    std::unique_ptr<Command> Take(std::int64_t deadlineMs);

    platform::TimedCondition commandSignal;  // its mutex guards the queue
    std::deque<std::unique_ptr<Command>> commandQueue;
};
