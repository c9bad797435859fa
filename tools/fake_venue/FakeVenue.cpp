/*
 * Runs the venue on one server thread that polls the eventfd, both listening TCP sockets, the DIST
 * UDP socket and every open connection, waking early when a delayed or trickled reply byte falls
 * due. OnReadable records what came in and hands the reply to Answer or straight to Flush; Flush
 * sends what is due and marks the connection done, and Serve closes done connections at the end of
 * each turn. Audio plans run on a second thread that waits for the listener address OnDatagram
 * stores. Records, counts, the listener and the plan generation live under mutex_, and each change
 * is announced on changed_ so WaitFor and Sender re-check. Stop joins both threads before closing
 * the sockets.
 */
#include "tools/fake_venue/FakeVenue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace fake_venue {

namespace {

// Connections accepted beyond this many are closed at once, unread.
constexpr std::size_t kMaxConnections = 64;
// A SIP connection's buffer stops growing at this size; later bytes are dropped, so a head whose
// empty line arrives past it is never found.
constexpr std::size_t kMaxHead = 65536;

using Clock = std::chrono::steady_clock;

// The address is zeroed, so port 0 is bound and the system picks one; getsockname reads it back
// into `port`. Returns -1 on any failure, closing the socket it made. Only stream sockets are put
// into listening, with a backlog of 16.
int Bound(int type, const char* ip, int& port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE; on an error or a zero
// return the rest of the text is silently dropped.
void SendAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += std::size_t(n);
    }
}

}  // namespace

// One accepted TCP connection, SIP or keep-alive, owned by Serve's local list and touched only on
// the server thread.
struct FakeVenue::Connection {
    int fd = -1;
    bool sip = false;
    std::string in;
    bool done = false;  // answered (or given up): closed at the end of the turn
    // The reply still to go out: from `at` on, everything, or one byte every `everyMs`; then the
    // connection closes.
    std::string out;
    Clock::time_point at{};
    int everyMs = 0;
    bool replying = false;
};

// Only stores the options; no socket exists until Start.
FakeVenue::FakeVenue(Options options) : options_(std::move(options)) {}

FakeVenue::~FakeVenue() { Stop(); }

// With a test clock in the options, every record time comes from it; otherwise steady
// milliseconds.
std::int64_t FakeVenue::Now() const {
    if (options_.clock) return options_.clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

// Ports are read back by the getters only after this returns true. On false, the sockets that were
// made stay open until Stop or the destructor closes them.
bool FakeVenue::Start() {
    sipFd_ = Bound(SOCK_STREAM, "127.0.0.1", sipPort_);
    keepAliveFd_ = Bound(SOCK_STREAM, "127.0.0.1", keepAlivePort_);
    distFd_ = Bound(SOCK_DGRAM, "127.0.0.1", distPort_);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sipFd_ < 0 || keepAliveFd_ < 0 || distFd_ < 0 || wakeFd_ < 0) return false;
    server_ = std::thread([this] { Serve(); });
    return true;
}

// The notify under the lock wakes Sender and WaitFor; the eventfd write wakes a poll that may be
// waiting up to the lifetime. Both threads are joined before the descriptors are closed, so
// neither uses a closed one; descriptors set to -1 make a second call close nothing.
void FakeVenue::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    if (wakeFd_ >= 0) {
        std::uint64_t one = 1;
        ssize_t n = ::write(wakeFd_, &one, sizeof one);
        (void)n;
    }
    if (server_.joinable()) server_.join();
    if (sender_.joinable()) sender_.join();
    for (int* fd : {&sipFd_, &keepAliveFd_, &distFd_, &wakeFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// Index layout of fds: 0 eventfd, 1 SIP listener, 2 keep-alive listener, 3 DIST, and 4 + i for
// connections[i].
void FakeVenue::Serve() {
    const auto end = Clock::now() + std::chrono::milliseconds(options_.lifetimeMs);
    std::vector<std::unique_ptr<Connection>> connections;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
        }
        auto now = Clock::now();
        if (now >= end) break;
        // The poll waits no longer than the lifetime or the earliest due reply; connections with a
        // silent answer are not replying and set no wake time.
        auto wake = end;
        for (auto& c : connections)
            if (c->replying && c->at < wake) wake = c->at;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now);
        std::vector<pollfd> fds{{wakeFd_, POLLIN, 0},
                                {sipFd_, POLLIN, 0},
                                {keepAliveFd_, POLLIN, 0},
                                {distFd_, POLLIN, 0}};
        for (auto& c : connections) fds.push_back({c->fd, POLLIN, 0});
        // A wake time already passed gives a negative count, clamped to 0 so poll returns at once
        // instead of blocking forever.
        const int ready = ::poll(fds.data(), fds.size(), int(std::max<long long>(left.count(), 0)));
        now = Clock::now();
        // Due bytes are sent on every turn, whether poll timed out or saw input.
        for (auto& c : connections)
            if (c->replying && !c->done && now >= c->at) Flush(*c, now);
        // A timeout or poll error only reaps finished connections and publishes the count.
        if (ready <= 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = connections.begin(); it != connections.end();) {
                if ((*it)->done) {
                    ::close((*it)->fd);
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
            openConnections_ = int(connections.size());
            changed_.notify_all();
            continue;
        }
        // This runs before any erase, while connections still lines up with fds[4 + i];
        // connections accepted below are polled from the next turn.
        for (std::size_t i = 0; i < connections.size(); ++i)
            if (fds[4 + i].revents & (POLLIN | POLLHUP | POLLERR)) OnReadable(*connections[i]);
        if (fds[3].revents & POLLIN) OnDatagram();
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done) {
                ::close((*it)->fd);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        // The SIP listener is fds[1], the keep-alive listener fds[2].
        for (int i : {1, 2}) {
            if (!(fds[std::size_t(i)].revents & POLLIN)) continue;
            int fd = ::accept4(fds[std::size_t(i)].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (connections.size() >= kMaxConnections) {
                ::close(fd);
                continue;
            }
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->sip = i == 1;
            connections.push_back(std::move(c));
        }
        openConnections_ = int(connections.size());
        changed_.notify_all();
    }
    // Sets stopping_ also when the lifetime ends, so a waiting Sender gives up.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : connections) ::close(c->fd);
    openConnections_ = 0;
    stopping_ = true;
    changed_.notify_all();
}

// One recv per readable event; a request longer than 4096 bytes is assembled over several turns.
void FakeVenue::OnReadable(Connection& c) {
    char buf[4096];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        // The peer closed (or failed) first: a request cut short is still recorded.
        if (c.sip && !c.in.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            sip_.push_back({c.in, Now()});
        }
        c.done = true;
        return;
    }
    // Still reading after replying lets a peer's close be seen and keeps poll from reporting the
    // same bytes forever.
    if (c.replying) return;  // the rest of the request does not matter
    // Keep-alive: only the first chunk is recorded as a ping. A keepAliveReplyBytes of 0 or less
    // gives an empty reply, which Flush marks done at once.
    if (!c.sip) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pings_.push_back({std::string(buf, std::size_t(n)), Now()});
        }
        c.out = std::string(std::size_t(std::max(0, options_.keepAliveReplyBytes)), 'K');
        c.everyMs = options_.keepAliveTrickleMs;
        c.at = Clock::now();
        c.replying = true;
        Flush(c, c.at);
        return;
    }
    // The head runs through the empty line; bytes after it in the buffer are discarded by the
    // clear.
    if (c.in.size() < kMaxHead) c.in.append(buf, std::size_t(n));
    const std::size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    const std::string head = c.in.substr(0, end + 4);
    c.in.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sip_.push_back({head, Now()});
    }
    // Only an "INVITE " prefix selects the INVITE answer; every other method gets the BYE answer.
    Answer(c, head.rfind("INVITE ", 0) == 0);
}

void FakeVenue::Answer(Connection& c, bool invite) {
    const fake_venue::Answer answer = invite ? options_.invite : options_.bye;
    std::string ids = "Cia: " + options_.cia + "\r\nDis: " + options_.disHost;
    if (options_.disPort) ids += " " + std::to_string(distPort_);
    ids += "\r\n";
    std::string reply;
    switch (answer) {
    case fake_venue::Answer::kOk:
        reply = "SIP/2.0 200 OK\r\n" + (invite ? ids : "") + "\r\n";
        break;
    case fake_venue::Answer::kOkWithoutIds: reply = "SIP/2.0 200 OK\r\n\r\n"; break;
    case fake_venue::Answer::kBusy: reply = "SIP/2.0 486 Busy Here\r\n\r\n"; break;
    case fake_venue::Answer::kHalfHead: reply = "SIP/2.0 200 OK\r\n" + (invite ? ids : ""); break;
    // Leaving replying false means no reply is ever scheduled, so the connection lives until the
    // peer closes or the lifetime ends.
    case fake_venue::Answer::kSilent: return;  // held until the peer or the lifetime ends it
    }
    c.out = reply;
    c.everyMs = options_.sipTrickleMs;
    // Only the INVITE is delayed; with a delay, the Flush below finds `at` in the future and sends
    // nothing, and Serve wakes for it later.
    c.at = Clock::now() + std::chrono::milliseconds(invite ? options_.inviteDelayMs : 0);
    c.replying = true;
    Flush(c, Clock::now());
}

// After the last trickled byte the connection is marked done at once, without waiting another
// everyMs.
void FakeVenue::Flush(Connection& c, Clock::time_point now) {
    if (now < c.at) return;
    if (c.everyMs <= 0) {
        SendAll(c.fd, c.out);
        c.out.clear();
    } else if (!c.out.empty()) {
        SendAll(c.fd, c.out.substr(0, 1));
        c.out.erase(0, 1);
        c.at = now + std::chrono::milliseconds(c.everyMs);
    }
    if (c.out.empty()) c.done = true;
}

// One datagram per readable event; a datagram too large for the buffer is truncated by recvfrom
// and then fails the comparison.
void FakeVenue::OnDatagram() {
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(distFd_, buf, sizeof buf, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    // The expected punch is cia copied into 20 zero bytes, cut at 20, then 0x32: for "C0001", 5
    // letters, 15 zeros and the final byte, 21 in all.
    std::string expected(20, '\0');
    std::memcpy(expected.data(), options_.cia.data(),
                std::min<std::size_t>(20, options_.cia.size()));
    expected.push_back('\x32');
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::string(buf, std::size_t(n)) != expected) {
        ++invalidPunches_;
    } else {
        punches_.push_back({expected, Now()});
        // Only the first valid sender becomes the listener; later punches from other addresses are
        // recorded but do not move it.
        if (!listenerKnown_) {
            listener_ = from;
            listenerKnown_ = true;
        }
    }
    changed_.notify_all();
}

// Bumping the generation under the lock, then notifying, makes a running Sender see over() and
// return, so the join below does not wait out its plan. sent_ is reset to the new plan's size
// before the new thread starts.
void FakeVenue::Play(std::vector<Send> plan) {
    std::uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = ++planGeneration_;
        sent_.assign(plan.size(), -1);
        changed_.notify_all();
    }
    if (sender_.joinable()) sender_.join();
    sender_ = std::thread([this, plan = std::move(plan), generation] { Sender(plan, generation); });
}

void FakeVenue::Sender(std::vector<Send> plan, std::uint64_t generation) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait for a listener is bounded by the lifetime counted from this thread's start.
    const auto end = Clock::now() + std::chrono::milliseconds(options_.lifetimeMs);
    auto over = [&] { return stopping_ || planGeneration_ != generation; };
    if (!changed_.wait_until(lock, end, [&] { return over() || listenerKnown_; }) || over()) return;
    // Datagram times accumulate from the moment the listener is known, so a slow send does not
    // shift the later ones.
    auto at = Clock::now();
    for (std::size_t i = 0; i < plan.size(); ++i) {
        at += std::chrono::milliseconds(plan[i].delayMs);
        if (changed_.wait_until(lock, at, over)) return;
        const std::string bytes = Payload(plan[i].number, plan[i].size);
        const sockaddr_in to = listener_;
        // The lock is released around sendto so WaitFor and the getters are not blocked by the
        // send.
        lock.unlock();
        const std::int64_t now = Now();
        ::sendto(distFd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
        lock.lock();
        // Play may have replaced sent_ with one of another size while the lock was released;
        // writing index i then would touch the new plan's slots.
        if (planGeneration_ != generation) return;
        sent_[i] = now;
        changed_.notify_all();
    }
}

// Binds a fresh UDP socket on fromIp with a system-picked port, so the datagram arrives from an
// address other than distFd_'s. False when no valid punch has come yet, a socket could not be
// made, or the datagram did not go out whole.
bool FakeVenue::SendFromElsewhere(const std::string& fromIp, const std::string& bytes) {
    sockaddr_in to;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!listenerKnown_) return false;
        to = listener_;
    }
    int port = 0;
    int fd = Bound(SOCK_DGRAM, fromIp.c_str(), port);
    if (fd < 0) return false;
    ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to);
    ::close(fd);
    return n == ssize_t(bytes.size());
}

// Example: number 1, size 6 gives 01 00 00 00, then 0x10 + (1 + 4) % 0x60 = 0x15 and 0x16. A size
// below 4 keeps only the low bytes of the number.
std::string FakeVenue::Payload(int number, int size) {
    std::string bytes(std::size_t(std::max(0, size)), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = i < 4 ? char((std::uint32_t(number) >> (8 * i)) & 0xFF)
                         : char(0x10 + (std::size_t(number) + i) % 0x60);
    return bytes;
}

// Paced(1, 3, 1200, 150) gives {1,1200,0}, {2,1200,150}, {3,1200,150}: the first goes as soon as
// the listener is known.
std::vector<Send> FakeVenue::Paced(int first, int count, int size, int paceMs) {
    std::vector<Send> plan;
    for (int i = 0; i < count; ++i) plan.push_back({first + i, size, i == 0 ? 0 : paceMs});
    return plan;
}

// Caller must hold mutex_. `sent` counts the slots already stamped; `byes` counts SIP records
// beginning with "BYE ".
FakeVenue::Counts FakeVenue::CountsLocked() const {
    int sent = 0;
    for (std::int64_t t : sent_) sent += t >= 0 ? 1 : 0;
    int byes = 0;
    for (const Record& r : sip_) byes += r.bytes.rfind("BYE ", 0) == 0 ? 1 : 0;
    return {int(sip_.size()),
            int(pings_.size()),
            int(punches_.size()),
            invalidPunches_,
            sent,
            openConnections_,
            byes};
}

int FakeVenue::CountRequests(const std::string& method) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    // The trailing space keeps "INVITE" from matching a longer method name that starts with it.
    for (const Record& r : sip_) n += r.bytes.rfind(method + " ", 0) == 0 ? 1 : 0;
    return n;
}

// The predicate is re-evaluated on every notify of changed_; the result is false when it still
// fails at the deadline.
bool FakeVenue::WaitFor(const std::function<bool(const Counts&)>& pred, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return pred(CountsLocked()); });
}

// Copies under the lock, so the caller may keep the vector while the server thread goes on
// recording.
std::vector<Record> FakeVenue::SipRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sip_;
}

std::vector<Record> FakeVenue::Pings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pings_;
}

std::vector<Record> FakeVenue::Punches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return punches_;
}

int FakeVenue::InvalidPunches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return invalidPunches_;
}

std::vector<std::int64_t> FakeVenue::SentTimes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

}  // namespace fake_venue
