#pragma once
// The open connections of one worker's exchanges, so that its owner can end them from another
// thread: Cut shuts every one down (a connect, read or write that waits on the peer returns at
// once) and refuses new ones until Allow. A Socket given the cut registers its handle while it
// holds it. Handles are never reused, so shutting a stale one down is harmless.
#include <mutex>
#include <set>

#include "platform/socket.h"

class ConnectionCut {
public:
    // False (and nothing held) once Cut has been called and until Allow.
    bool Add(platform::SOCKET handle);
    void Remove(platform::SOCKET handle);
    void Cut();
    void Allow();
    bool IsCut();

private:
    std::mutex mutex_;
    std::set<platform::SOCKET> open_;
    bool cut_ = false;
};
