#include "net/ConnectionCut.h"

#include <vector>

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

bool ConnectionCut::Watch(const std::shared_ptr<platform::TimedCondition>& wait) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cut_) return false;
    watched_.insert(wait);
    return true;
}

void ConnectionCut::Unwatch(const std::shared_ptr<platform::TimedCondition>& wait) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = watched_.find(wait);
    if (it != watched_.end()) watched_.erase(it);
}

void ConnectionCut::Cut() {
    std::vector<std::shared_ptr<platform::TimedCondition>> waits;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cut_ = true;
        // A shutdown ends a call under way on the owner's thread, which then fails its exchange
        // and closes the connection itself.
        for (platform::SOCKET h : open_) platform::shutdown(h, platform::SD_BOTH);
        waits.assign(watched_.begin(), watched_.end());
    }
    // Taking each waiter's mutex orders the notice after its test of IsCut, so none is lost.
    for (const auto& wait : waits) {
        std::lock_guard<std::mutex> lock(wait->Mutex());
        wait->NotifyAll();
    }
}

void ConnectionCut::Allow() {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_ = false;
}

bool ConnectionCut::IsCut() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cut_;
}
