#pragma once
// The open connections of one worker's exchanges, so that its owner can end them from another
// thread: Cut shuts every one down (a connect, read or write that waits on the peer returns at
// once) and refuses new ones until Allow. A Socket given the cut registers its handle while it
// holds it. Handles are never reused, so shutting a stale one down is harmless.
//
// A wait that is no connection (a name lookup's answer) is watched the same way: Cut notifies its
// condition, and the waiter, which tests IsCut with every wake, ends at once.
#include <memory>
#include <mutex>
#include <set>

#include "platform/net/socket.h"
#include "platform/system/clock.h"

class ConnectionCut {
public:
    // False (and nothing held) once Cut has been called and until Allow.
    bool Add(platform::SOCKET handle);
    void Remove(platform::SOCKET handle);
    // False (and nothing kept) once cut. Cut notifies the condition under its own mutex, never
    // while holding the cut's lock, so a waiter may call IsCut while it holds that mutex.
    bool Watch(const std::shared_ptr<platform::TimedCondition>& wait);
    void Unwatch(const std::shared_ptr<platform::TimedCondition>& wait);
    void Cut();
    void Allow();
    bool IsCut();

private:
    std::mutex mutex_;
    std::set<platform::SOCKET> open_;
    std::multiset<std::shared_ptr<platform::TimedCondition>> watched_;
    bool cut_ = false;
};
