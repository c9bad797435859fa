#include "net/ConnectionCut.h"

bool ConnectionCut::Add(platform::SOCKET handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cut_) return false;
    open_.insert(handle);
    return true;
}

void ConnectionCut::Remove(platform::SOCKET handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(handle);
}

void ConnectionCut::Cut() {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_ = true;
    // A shutdown ends a call under way on the owner's thread, which then fails its exchange and
    // closes the connection itself.
    for (platform::SOCKET h : open_) platform::shutdown(h, platform::SD_BOTH);
}

void ConnectionCut::Allow() {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_ = false;
}

bool ConnectionCut::IsCut() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cut_;
}
