// Name lookups of the sockets: the system resolver blocks without a limit that the caller could
// set or end, so it runs on a thread of its own and the caller waits for its answer with the
// exchange's cut and deadline.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <arpa/inet.h>

#include "core/Exception.h"
#include "net/ConnectionCut.h"
#include "net/Socket.h"
#include "platform/process/ids.h"
#include "platform/system/clock.h"

using namespace platform;

namespace {

// One lookup under way, shared by its resolver thread and every caller that waits for it.
struct Pending {
    TimedCondition cond;
    bool done = false;  // under cond's mutex, as are rc and address
    int rc = 0;
    in_addr address{};
};

struct Lookups {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Pending>> underWay;
    std::function<void(const char*)> hook;
};

// Never destroyed: a resolver thread may outlive the statics.
Lookups& Table() {
    static Lookups* table = new Lookups;
    return *table;
}

// The system resolver's answer for the first IPv4 address; flags as the caller's hints.
int SystemLookup(const char* host, int flags, in_addr& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    hints.ai_flags = flags;
    addrinfo* result = nullptr;
    int rc = platform::getaddrinfo(host, nullptr, &hints, &result);
    if (rc == 0 && (!result || !result->ai_addr || result->ai_family != AF_INET))
        rc = WSAHOST_NOT_FOUND;
    if (rc == 0) address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
    platform::freeaddrinfo(result);
    return rc;
}

// The answer reaches every waiter; the name leaves the table first, so a later call asks afresh.
void Publish(const std::shared_ptr<Pending>& pending, const std::string& host, int rc,
             in_addr address) {
    {
        Lookups& table = Table();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.underWay.find(host);
        if (it != table.underWay.end() && it->second == pending) table.underWay.erase(it);
    }
    std::lock_guard<std::mutex> lock(pending->cond.Mutex());
    pending->rc = rc;
    pending->address = address;
    pending->done = true;
    pending->cond.NotifyAll();
}

void ResolverThread(const std::shared_ptr<Pending>& pending, const std::string& host) {
    platform::SetCurrentThreadName("zavo-lookup");
    std::function<void(const char*)> hook;
    {
        Lookups& table = Table();
        std::lock_guard<std::mutex> lock(table.mutex);
        hook = table.hook;
    }
    if (hook) hook(host.c_str());
    in_addr address{};
    const int rc = SystemLookup(host.c_str(), 0, address);
    Publish(pending, host, rc, address);
}

// The lookup of host under way, started when there is none.
std::shared_ptr<Pending> Join(const std::string& host) {
    std::shared_ptr<Pending> pending;
    {
        Lookups& table = Table();
        std::lock_guard<std::mutex> lock(table.mutex);
        std::shared_ptr<Pending>& slot = table.underWay[host];
        if (slot) return slot;
        slot = pending = std::make_shared<Pending>();
    }
    try {
        std::thread* thread =
            Exception::StartThread([pending, host] { ResolverThread(pending, host); });
        thread->detach();
        delete thread;
    } catch (const std::exception&) {
        // No thread to be had now: a temporary failure of the lookup.
        Publish(pending, host, WSATRY_AGAIN, in_addr{});
    }
    return pending;
}

}  // namespace

int Socket::Lookup(const char* host, sockaddr_in& target, ConnectionCut* cut,
                   std::int64_t deadlineMs) {
    if (host == nullptr) return WSAHOST_NOT_FOUND;
    in_addr address{};
    // An address literal needs no resolver.
    if (SystemLookup(host, AI_NUMERICHOST, address) == 0) {
        target.sin_addr = address;
        return 0;
    }
    const std::shared_ptr<Pending> pending = Join(host);
    const std::shared_ptr<TimedCondition> wait(pending, &pending->cond);
    if (cut != nullptr && !cut->Watch(wait)) return WSAEINTR;
    int rc;
    {
        std::unique_lock<std::mutex> lock(pending->cond.Mutex());
        auto over = [&] { return pending->done || (cut != nullptr && cut->IsCut()); };
        if (deadlineMs > 0)
            pending->cond.WaitUntil(lock, deadlineMs, over);
        else
            pending->cond.Wait(lock, over);
        if (pending->done) {
            rc = pending->rc;
            address = pending->address;
        } else {
            rc = cut != nullptr && cut->IsCut() ? WSAEINTR : WSAETIMEDOUT;
        }
    }
    if (cut != nullptr) cut->Unwatch(wait);
    if (rc == 0) target.sin_addr = address;
    return rc;
}

void Socket::SetLookupHookForTest(std::function<void(const char* host)> hook) {
    Lookups& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.hook = std::move(hook);
}
