/*
 * Provides a WSA-style socket API on top of POSIX sockets. Each SOCKET is a number in a
 * process-wide table that maps to a shared SocketEntry owning the descriptor. Every call looks its
 * entry up and holds the shared pointer while it runs, so closesocket removes the handle at once
 * but the descriptor is closed only when the last running call lets go. closesocket sets the
 * entry's closed mark and then shuts the socket down; blocked calls in other threads wake, see the
 * mark and report WSAEINTR. Failures set a per-thread code for WSAGetLastError, with errno
 * translated by WsaErrorFromErrno.
 */
#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace platform {

// The destructor closes fd, so the descriptor lives exactly as long as the last shared pointer to
// the entry, whether that is the table's or a running call's.
struct SocketEntry {
    explicit SocketEntry(int f) : fd(f) {}
    ~SocketEntry() { ::close(fd); }
    SocketEntry(const SocketEntry&) = delete;
    SocketEntry& operator=(const SocketEntry&) = delete;

    const int fd;
    // Set by closesocket before its shutdown. Loops that retry or wait check it to tell a close
    // from another thread apart from a real result.
    std::atomic<bool> closed{false};
    // Mirrors O_NONBLOCK as set through SetNonBlocking, so a send needs no extra system call.
    std::atomic<bool> nonBlocking{false};
};

namespace {

// One value per thread, as with errno, so concurrent calls don't overwrite each other's code.
thread_local int t_lastError = 0;

using EntryPtr = std::shared_ptr<SocketEntry>;

class HandleTable {
public:
    // The entry is built outside the lock. Ids only grow, so a closed handle is never reused for a
    // new socket.
    SOCKET Add(int fd) {
        auto entry = std::make_shared<SocketEntry>(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        SOCKET id = ++next_;
        entries_.emplace(id, std::move(entry));
        return id;
    }
    // 0 and INVALID_SOCKET are never handed out, so they are refused without taking the lock.
    EntryPtr Find(SOCKET id) {
        if (id == 0 || id == INVALID_SOCKET) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(id);
        return it == entries_.end() ? nullptr : it->second;
    }
    // Hands the entry back so closesocket keeps it alive while it finishes the close, even after
    // the table lets go.
    EntryPtr Remove(SOCKET id) {
        if (id == 0 || id == INVALID_SOCKET) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return nullptr;
        EntryPtr entry = std::move(it->second);
        entries_.erase(it);
        return entry;
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    std::mutex mutex_;
    std::unordered_map<SOCKET, EntryPtr> entries_;
    SOCKET next_ = 0;  // ids start at 1 and are never handed out twice
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // never destroyed: threads may outlive statics
    return *table;
}

// Ignoring SIGPIPE makes a write to a reset connection fail with EPIPE instead of ending the
// process. call_once makes repeated calls from WSAStartup and socket cheap.
void IgnoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

int Fail(int code) {
    t_lastError = code;
    return SOCKET_ERROR;
}

// Either this call's MSG_DONTWAIT or the socket-wide mode set through SetNonBlocking counts.
bool IsNonBlocking(const SocketEntry& entry, int flags) {
    return (flags & MSG_DONTWAIT) || entry.nonBlocking.load(std::memory_order_relaxed);
}

// Failure of a call on `entry`: a closed socket reports WSAEINTR whatever the system said.
int FailErrno(const SocketEntry& entry, int err, int flags = 0) {
    if (entry.closed.load()) return Fail(WSAEINTR);
    // EAGAIN on a blocking socket comes from an expired SO_RCVTIMEO or SO_SNDTIMEO, so it becomes
    // WSAETIMEDOUT. Only a non-blocking call gets WSAEWOULDBLOCK.
    bool wouldBlock = (err == EAGAIN || err == EWOULDBLOCK) && IsNonBlocking(entry, flags);
    return Fail(WsaErrorFromErrno(err, wouldBlock));
}

// Declares `entry` in the caller's scope and returns `result` with WSAENOTSOCK for an unknown
// handle. Use it at most once per scope.
#define ZAVO_FIND_OR_FAIL(entry, s, result) \
    EntryPtr entry = Table().Find(s);       \
    if (!entry) {                           \
        t_lastError = WSAENOTSOCK;          \
        return result;                      \
    }

// Interruptions, and errors of a connection that went away while queued: the listener itself is
// fine, and a blocking accept of the original platform keeps waiting for the next one.
bool AcceptRetries(int err) {
    switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
    }
}

// A null or non-positive length gives 0. The callers refuse those cases before calling it.
socklen_t ToLen(const int* length) { return length && *length > 0 ? socklen_t(*length) : 0; }

// Uses the steady clock, so a change of the wall clock does not shorten or lengthen a timeout.
int ElapsedMs(std::chrono::steady_clock::time_point start) {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count());
}

}  // namespace

// ECONNRESET and EPIPE both become WSAECONNRESET. An errno not listed is returned unchanged.
int WsaErrorFromErrno(int err, bool wouldBlock) {
    switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF:
    case ENOTSOCK: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return wouldBlock ? WSAEWOULDBLOCK : WSAETIMEDOUT;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return err;
    }
}

// If inet_ntop fails, the zeroed buffer yields an empty string.
std::string DottedAddress(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

// For EAI_SYSTEM the detail is in errno, so this must run before anything else can change errno.
int WsaErrorFromAddrInfo(int rc) {
    switch (rc) {
    case 0: return 0;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
        return WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_BADFLAGS: return WSAEINVAL;
    case EAI_MEMORY: return WSA_NOT_ENOUGH_MEMORY;
    case EAI_SYSTEM: return WsaErrorFromErrno(errno);
    default: return WSANO_RECOVERY;
    }
}

// Startup only ignores SIGPIPE, and cleanup does nothing; no state needs setting up or tearing
// down.
int WSAStartup() {
    IgnoreSigpipe();
    return 0;
}

int WSACleanup() { return 0; }

int WSAGetLastError() { return t_lastError; }

void WSASetLastError(int code) { t_lastError = code; }

SOCKET socket(int af, int type, int protocol) {
    IgnoreSigpipe();
    // SOCK_CLOEXEC keeps the descriptor out of child processes started by exec.
    int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        t_lastError = WsaErrorFromErrno(errno);
        return INVALID_SOCKET;
    }
    return Table().Add(fd);
}

// The handle leaves the table first, so no new call can find it. The closed mark is set before the
// shutdown, so every call the shutdown wakes already sees it.
int closesocket(SOCKET s) {
    EntryPtr entry = Table().Remove(s);
    if (!entry) return Fail(WSAENOTSOCK);
    entry->closed.store(true);
    linger l{};
    socklen_t len = sizeof l;
    if (::getsockopt(entry->fd, SOL_SOCKET, SO_LINGER, &l, &len) == 0 && l.l_onoff &&
        l.l_linger == 0) {
        // Abortive close asked for: disconnecting resets the connection (no FIN first) and
        // wakes blocked calls just as a shutdown does.
        sockaddr unspec{};
        unspec.sa_family = AF_UNSPEC;
        ::connect(entry->fd, &unspec, sizeof unspec);
    }
    // Wakes calls blocked on it in other threads; they hold the entry, so the descriptor is
    // closed only when the last of them returns. ENOTCONN (unconnected or datagram) is expected.
    ::shutdown(entry->fd, SHUT_RDWR);
    // Returns 0 once the handle was found, whatever the linger, connect and shutdown steps
    // returned.
    return 0;
}

int shutdown(SOCKET s, int how) {
    ZAVO_FIND_OR_FAIL(entry, s, SOCKET_ERROR);
    if (::shutdown(entry->fd, how) != 0) return FailErrno(*entry, errno);
    return 0;
}

int setsockopt(SOCKET s, int level, int name, const void* value, int length) {
    ZAVO_FIND_OR_FAIL(entry, s, SOCKET_ERROR);
    if (length < 0 || (length > 0 && !value)) return Fail(WSAEFAULT);
    int rc;
    // Timeouts come in as 32-bit milliseconds and go to the kernel as a timeval. 2500 becomes 2 s
    // and 500000 µs.
    if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO)) {
        if (length < int(sizeof(std::uint32_t))) return Fail(WSAEFAULT);
        std::uint32_t ms = *static_cast<const std::uint32_t*>(value);
        timeval tv{};
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        rc = ::setsockopt(entry->fd, level, name, &tv, sizeof tv);
    } else {
        // All other options pass through unchanged, length included.
        rc = ::setsockopt(entry->fd, level, name, value, socklen_t(length));
    }
    if (rc != 0) return FailErrno(*entry, errno);
    return 0;
}

int getsockopt(SOCKET s, int level, int name, void* value, int* length) {
    ZAVO_FIND_OR_FAIL(entry, s, SOCKET_ERROR);
    if (!length || *length < 0 || !value) return Fail(WSAEFAULT);
    int rc;
    // Converts the other way: 2 s and 500000 µs read back as 2500, and *length is set to 4 bytes.
    if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO)) {
        if (*length < int(sizeof(std::uint32_t))) return Fail(WSAEFAULT);
        timeval tv{};
        socklen_t len = sizeof tv;
        rc = ::getsockopt(entry->fd, level, name, &tv, &len);
        if (rc == 0) {
            *static_cast<std::uint32_t*>(value) =
                std::uint32_t(tv.tv_sec * 1000 + tv.tv_usec / 1000);
            *length = int(sizeof(std::uint32_t));
        }
    } else {
        // The caller's buffer size goes in, and the size the kernel wrote comes back.
        socklen_t len = socklen_t(*length);
        rc = ::getsockopt(entry->fd, level, name, value, &len);
        if (rc == 0) *length = int(len);
    }
    if (rc != 0) return FailErrno(*entry, errno);
    return 0;
}

// On failure *result is nulled, and the translated code is both returned and stored as the
// thread's last error.
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    int rc = ::getaddrinfo(node, service, hints, result);
    if (rc != 0) {
        if (result) *result = nullptr;
        rc = WsaErrorFromAddrInfo(rc);
        t_lastError = rc;
    }
    return rc;
}

void freeaddrinfo(addrinfo* result) {
    if (result) ::freeaddrinfo(result);
}

// A non-blocking socket connects directly and reports EINPROGRESS as WSAEINPROGRESS. A blocking
// one is switched to non-blocking, waited on for writability for up to timeoutMs (0 or less means
// no limit), judged by SO_ERROR, and then switched back.
int connect(SOCKET s, const sockaddr* address, int length, int timeoutMs) {
    ZAVO_FIND_OR_FAIL(entry, s, SOCKET_ERROR);
    if (!address || length <= 0) return Fail(WSAEFAULT);
    const int fd = entry->fd;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1) return FailErrno(*entry, errno);
    const bool wasNonBlocking = flags & O_NONBLOCK;
    if (wasNonBlocking) {
        if (::connect(fd, address, socklen_t(length)) != 0) return FailErrno(*entry, errno);
        return 0;
    }
    // Blocking connect, bounded: start it non-blocking and wait for the outcome.
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return FailErrno(*entry, errno);
    int err = 0;
    if (::connect(fd, address, socklen_t(length)) != 0) {
        err = errno;
        // An interrupted connect still goes on in the kernel, so EINTR is waited out like
        // EINPROGRESS.
        if (err == EINPROGRESS || err == EINTR) {
            const auto start = std::chrono::steady_clock::now();
            err = 0;
            for (;;) {
                if (entry->closed.load()) {
                    err = EINTR;
                    break;
                }
                int wait = -1;
                if (timeoutMs > 0) {
                    // With timeoutMs 3000 and 1200 ms gone, poll waits at most 1800 ms more.
                    wait = timeoutMs - ElapsedMs(start);
                    if (wait <= 0) {
                        err = ETIMEDOUT;
                        break;
                    }
                }
                pollfd p{fd, POLLOUT, 0};
                int n = ::poll(&p, 1, wait);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    err = errno;
                    break;
                }
                // Only an expired wait returns 0; the next pass then computes wait <= 0 and ends
                // with ETIMEDOUT.
                if (n == 0) continue;  // the limit is checked at the top
                socklen_t len = sizeof err;
                // SO_ERROR holds the connect outcome: 0 means connected, and any other value is
                // that errno.
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                break;
            }
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    // A close during the wait wins over any outcome, so the caller sees WSAEINTR.
    if (entry->closed.load()) return Fail(WSAEINTR);
    if (err != 0) return Fail(WsaErrorFromErrno(err));
    return 0;
}

int bind(SOCKET s, const sockaddr* address, int length) {
    ZAVO_FIND_OR_FAIL(entry, s, SOCKET_ERROR);
    if (!address || length <= 0) return Fail(WSAEFAULT);
    if (::bind(entry->fd, address, socklen_t(length)) != 0) return FailErrno(*entry, errno);
    return 0;
}

int listen(SOCKET s, int backlog) {
    ZAVO_FIND_OR_FAIL(entry, s, SOCKET_ERROR);
    if (::listen(entry->fd, backlog) != 0) return FailErrno(*entry, errno);
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* length) {
    ZAVO_FIND_OR_FAIL(entry, s, INVALID_SOCKET);
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    int fd;
    // len is reset before every try, because accept4 overwrites it.
    for (;;) {
        len = sizeof storage;
        fd = ::accept4(entry->fd, reinterpret_cast<sockaddr*>(&storage), &len, SOCK_CLOEXEC);
        // Stops on success, on a close of the listener, or on an error the listener can't wait
        // past.
        if (fd >= 0 || entry->closed.load() || !AcceptRetries(errno)) break;
    }
    if (fd < 0) {
        // errno still holds accept4's error, because the checks after the call don't change it.
        FailErrno(*entry, errno);
        return INVALID_SOCKET;
    }
    if (entry->closed.load()) {
        // The listener was closed while this connection came in: nobody is left to serve it.
        ::close(fd);
        Fail(WSAEINTR);
        return INVALID_SOCKET;
    }
    // The address is cut to the caller's size, but *length gets the full size. A 16-byte buffer
    // given a 28-byte address receives 16 bytes with *length = 28.
    if (address && length && *length > 0) {
        socklen_t copy = std::min<socklen_t>(len, socklen_t(*length));
        std::memcpy(address, &storage, copy);
        *length = int(len);
    }
    return Table().Add(fd);
}

int getsockname(SOCKET s, sockaddr* address, int* length) {
    ZAVO_FIND_OR_FAIL(entry, s, SOCKET_ERROR);
    if (!address || !length || *length <= 0) return Fail(WSAEFAULT);
    // The earlier check makes this the caller's positive length, used as both buffer size and
    // result size.
    socklen_t len = ToLen(length);
    if (::getsockname(entry->fd, address, &len) != 0) return FailErrno(*entry, errno);
    *length = int(len);
    return 0;
}

int getpeername(SOCKET s, sockaddr* address, int* length) {
    ZAVO_FIND_OR_FAIL(entry, s, SOCKET_ERROR);
    if (!address || !length || *length <= 0) return Fail(WSAEFAULT);
    socklen_t len = ToLen(length);
    if (::getpeername(entry->fd, address, &len) != 0) return FailErrno(*entry, errno);
    *length = int(len);
    return 0;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
    ZAVO_FIND_OR_FAIL(entry, s, SOCKET_ERROR);
    if (length < 0 || (length > 0 && !buffer)) return Fail(WSAEFAULT);
    ssize_t n;
    // EINTR is retried only while the socket is open; after a close the error goes to FailErrno,
    // which reports WSAEINTR.
    do {
        n = ::recv(entry->fd, buffer, std::size_t(length), flags);
    } while (n < 0 && errno == EINTR && !entry->closed.load());
    if (n < 0) return FailErrno(*entry, errno, flags);
    // The shutdown of a close from another thread looks like the peer's end of stream.
    if (n == 0 && length > 0 && entry->closed.load()) return Fail(WSAEINTR);
    return int(n);
}

int send(SOCKET s, const char* buffer, int length, int flags) {
    ZAVO_FIND_OR_FAIL(entry, s, SOCKET_ERROR);
    if (length < 0 || (length > 0 && !buffer)) return Fail(WSAEFAULT);
    // A blocking send loops until every byte is out. A non-blocking one makes a single successful
    // pass and returns whatever that took.
    const bool nonBlocking = IsNonBlocking(*entry, flags);
    int sent = 0;
    do {
        // Checked on every pass, so a close between partial writes ends the send.
        if (entry->closed.load()) return Fail(WSAEINTR);
        ssize_t n =
            ::send(entry->fd, buffer + sent, std::size_t(length - sent), flags | MSG_NOSIGNAL);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            // A non-blocking send reports what it got rid of before it would have blocked.
            if (nonBlocking && sent > 0 && (err == EAGAIN || err == EWOULDBLOCK)) return sent;
            return FailErrno(*entry, err, flags);
        }
        sent += int(n);
    } while (sent < length && !nonBlocking);
    return sent;
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
    ZAVO_FIND_OR_FAIL(entry, s, SOCKET_ERROR);
    if (length < 0 || (length > 0 && !buffer)) return Fail(WSAEFAULT);
    if (from && (!fromLength || *fromLength <= 0)) return Fail(WSAEFAULT);
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    ssize_t n;
    do {
        len = sizeof storage;
        // MSG_TRUNC makes the call return the datagram's real length. A 100-byte datagram into a
        // 64-byte buffer stores 64 bytes, fills the sender address, then fails with WSAEMSGSIZE.
        n = ::recvfrom(entry->fd, buffer, std::size_t(length), flags | MSG_TRUNC,
                       reinterpret_cast<sockaddr*>(&storage), &len);
    } while (n < 0 && errno == EINTR && !entry->closed.load());
    if (n < 0) return FailErrno(*entry, errno, flags);
    // An empty datagram and the wake-up of a close look alike; the closed mark tells them apart.
    if (entry->closed.load()) return Fail(WSAEINTR);
    if (from) {
        socklen_t copy = std::min<socklen_t>(len, socklen_t(*fromLength));
        std::memcpy(from, &storage, copy);
        *fromLength = int(len);
    }
    if (n > length) return Fail(WSAEMSGSIZE);
    return int(n);
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength) {
    ZAVO_FIND_OR_FAIL(entry, s, SOCKET_ERROR);
    if (length < 0 || (length > 0 && !buffer)) return Fail(WSAEFAULT);
    // A null `to` sends on a connected socket, and the kernel gets length 0.
    if (to && toLength <= 0) return Fail(WSAEFAULT);
    ssize_t n;
    do {
        if (entry->closed.load()) return Fail(WSAEINTR);
        n = ::sendto(entry->fd, buffer, std::size_t(length), flags | MSG_NOSIGNAL, to,
                     to ? socklen_t(toLength) : 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FailErrno(*entry, errno, flags);
    return int(n);
}

// F_SETFL is skipped when the mode already matches. The mirror is updated only after success, so
// send's IsNonBlocking matches the descriptor.
int SetNonBlocking(SOCKET s, bool on) {
    ZAVO_FIND_OR_FAIL(entry, s, SOCKET_ERROR);
    int flags = ::fcntl(entry->fd, F_GETFL);
    if (flags == -1) return FailErrno(*entry, errno);
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(entry->fd, F_SETFL, wanted) == -1)
        return FailErrno(*entry, errno);
    entry->nonBlocking.store(on);
    return 0;
}

// Returns the poll revents when ready, 0 on timeout, or SOCKET_ERROR. A negative timeoutMs waits
// without limit and 0 checks once, as poll does.
int WaitSocket(SOCKET s, short events, int timeoutMs) {
    ZAVO_FIND_OR_FAIL(entry, s, SOCKET_ERROR);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (entry->closed.load()) return Fail(WSAEINTR);
        int wait = timeoutMs;
        if (timeoutMs > 0) {
            wait = timeoutMs - ElapsedMs(start);
            // After an interruption the remaining time is recomputed; clamping it to 0 still gives
            // one final check instead of returning early.
            if (wait < 0) wait = 0;
        }
        pollfd p{entry->fd, events, 0};
        int n = ::poll(&p, 1, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FailErrno(*entry, errno);
        }
        if (entry->closed.load()) return Fail(WSAEINTR);
        if (n == 0) return 0;
        return p.revents;
    }
}

// The descriptor stays valid only while something else holds the entry; nothing keeps it open
// after this returns.
int NativeFd(SOCKET s) {
    ZAVO_FIND_OR_FAIL(entry, s, -1);
    return entry->fd;
}

// Holding the entry keeps fd open even after closesocket. For an unknown handle fd() is -1 and
// closed() is true.
SocketHold::SocketHold(SOCKET s) : entry_(Table().Find(s)) {}

SocketHold::~SocketHold() = default;

int SocketHold::fd() const { return entry_ ? entry_->fd : -1; }

bool SocketHold::closed() const { return !entry_ || entry_->closed.load(); }

// Counts handles still in the table. Entries that running calls or holds keep alive after
// closesocket are not included.
std::size_t OpenSocketCountForTest() { return Table().Count(); }

}  // namespace platform
