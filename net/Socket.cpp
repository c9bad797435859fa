/*
 * Socket wraps an IPv4 stream handle kept in an atomic, so one thread can close it while another
 * uses it. Create makes the handle, registers it with connectionCut, sets SO_REUSEADDR and builds
 * the target address, resolving the host when one is given. Connect and Listen build on Create,
 * and Accept wraps each accepted handle in a new Socket. Reads, writes, connects and lookups are
 * bounded by deadline and by the timeouts, and a cut seen through connectionCut turns success or
 * end of stream into WSAEINTR. Failures store the code in error, log it and usually give up the
 * handle.
 */
#include "net/Socket.h"

#include <algorithm>
#include <cstring>

#include "core/Logger.h"
#include "net/ConnectionCut.h"
#include "platform/system/clock.h"

using namespace platform;

namespace {

constexpr const char* kFile = "Socket";

void ApplyIoTimeout(SOCKET s, int ms) {
    if (s == 0) return;
    // A non-positive limit becomes 0, and the same value is applied to both receive and send.
    // Handle 0 means no socket is open, so nothing is set.
    std::uint32_t v = ms > 0 ? std::uint32_t(ms) : 0;
    platform::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &v, sizeof v);
    platform::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &v, sizeof v);
}

}  // namespace

Socket::Socket() : Socket(Limits{}) {}

// Negative limits are clamped to 0.
Socket::Socket(const Limits& limits)
    : error(0),
      handle(0),
      address{},
      peer{},
      connectTimeout(limits.connectMs > 0 ? limits.connectMs : 0),
      ioTimeout(limits.ioMs > 0 ? limits.ioMs : 0) {}

// The delegating constructor sets the default limits, which are then replaced by 0. If getpeername
// fails, peer stays zeroed.
Socket::Socket(SOCKET h, const sockaddr_in& accepted) : Socket() {
    handle = h;
    address = accepted;
    int len = sizeof peer;
    if (platform::getpeername(h, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
        peer = sockaddr_in{};
    // Accepted connections wait on their peer without a limit.
    connectTimeout = 0;
    ioTimeout = 0;
}

Socket::~Socket() { Discard(); }

void Socket::Discard() {
    // The exchange lets only one of a concurrent Discard or Close close the handle. Discard never
    // logs; failure paths and the destructor use it.
    SOCKET h = handle.exchange(0);
    Unregister(h);
    if (h != 0) platform::closesocket(h);
}

void Socket::Unregister(SOCKET h) {
    if (h != 0 && connectionCut != nullptr) connectionCut->Remove(h);
}

// A deadline of 0 means none and gives -1. A passed deadline gives 0. A deadline 2500 ms ahead
// gives 2500, and the result is capped at INT32_MAX.
int Socket::DeadlineLeftMs() const {
    const std::int64_t at = deadline.load();
    if (at == 0) return -1;
    const std::int64_t left = at - platform::SteadyNowMs();
    return left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, INT32_MAX));
}

// With no deadline this returns true without waiting. With the deadline passed it fails with
// WSAETIMEDOUT without polling.
bool Socket::AwaitDeadline(SOCKET h, short events) {
    const int left = DeadlineLeftMs();
    if (left < 0) return true;
    const int ready = left == 0 ? 0 : platform::WaitSocket(h, events, left);
    if (ready > 0) return true;
    error = ready == 0 ? WSAETIMEDOUT : WSAGetLastError();
    return false;
}

// The I/O limit applies to an open handle at once; the connect limit applies at the next Connect.
void Socket::SetTimeouts(int connectMs, int ioMs) {
    connectTimeout = connectMs > 0 ? connectMs : 0;
    ioTimeout = ioMs > 0 ? ioMs : 0;
    ApplyIoTimeout(handle.load(), ioTimeout);
}

bool Socket::SetNoDelay(bool on) {
    int v = on ? 1 : 0;
    if (platform::setsockopt(handle.load(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
        error = WSAGetLastError();
        return false;
    }
    return true;
}

bool Socket::Resolve(const char* host, sockaddr_in& target, const char* file, const char* tag) {
    std::int64_t until = deadline.load();
    // The lookup is bounded by deadline if one is set, or else by now plus connectTimeout. A
    // failure discards the handle that Create already made.
    if (until == 0 && connectTimeout > 0) until = platform::SteadyNowMs() + connectTimeout;
    error = Lookup(host, target, connectionCut, until);
    if (error != 0) {
        Discard();
        ZAVO_LOG_AT(LOG_ERROR, file, __LINE__, tag,
                    "アドレスの取得(getaddrinfo)に失敗しました。(ホスト名:{%s} エラーコード:{%d})",
                    host, error.load());
        return false;
    }
    ZAVO_LOG_AT(LOG_DEBUG, file, __LINE__, tag, "IPアドレス取得({%s}):{%s}", host,
                DottedAddress(target));
    return true;
}

bool Socket::Create(const char* host, int port, sockaddr_in& target, const char* file,
                    const char* tag) {
    SOCKET s = platform::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        error = WSAGetLastError();
        handle = 0;
        ZAVO_LOG_AT(LOG_ERROR, file, __LINE__, tag,
                    "ソケットの作成(socket)に失敗しました。(エラーコード:{%d})", error.load());
        return false;
    }
    handle = s;
    // Registration comes first so a cut during lookup or connect reaches this handle. handle is
    // cleared before the close so that a later Close or Discard does not close the descriptor
    // again.
    if (connectionCut != nullptr && !connectionCut->Add(s)) {
        // The owner has cut this worker's connections: no new one.
        error = WSAEINTR;
        handle = 0;
        platform::closesocket(s);
        return false;
    }
    int one = 1;
    if (platform::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        error = WSAGetLastError();
        ZAVO_LOG_AT(LOG_ERROR, file, __LINE__, tag,
                    "ソケットの設定(setsockopt)に失敗しました。(ソケット:{%d} エラーコード:{%d})",
                    int(s), error.load());
        Discard();
        return false;
    }
    target = sockaddr_in{};
    target.sin_family = AF_INET;
    target.sin_port = htons(std::uint16_t(port));
    // With no host, the address stays INADDR_ANY; Listen then binds every interface.
    target.sin_addr.s_addr = INADDR_ANY;
    return !host || Resolve(host, target, file, tag);
}

bool Socket::Connect(const char* host, int port, const char* file, const char* tag) {
    sockaddr_in remote;
    if (!Create(host, port, remote, file, tag)) return false;
    SOCKET s = handle.load();
    int limit = connectTimeout;
    const int left = DeadlineLeftMs();
    // The limit is the smaller of connectTimeout and the deadline. For example, 5000 ms and a
    // deadline 800 ms away give 800, and connectTimeout 0 with the same deadline also gives 800. A
    // passed deadline fails with WSAETIMEDOUT without connecting.
    if (left >= 0 && (limit == 0 || left < limit)) limit = left;
    // A port outside 1-65535 would wrap in the conversion and reach another service.
    int rc = (port < 1 || port > 65535) ? (WSASetLastError(WSAEINVAL), SOCKET_ERROR)
             : left == 0                ? (WSASetLastError(WSAETIMEDOUT), SOCKET_ERROR)
                         : platform::connect(s, reinterpret_cast<const sockaddr*>(&remote),
                                             sizeof remote, limit);
    // A cut during the connect may leave it looking done.
    if (rc == 0 && connectionCut != nullptr && connectionCut->IsCut())
        rc = (WSASetLastError(WSAEINTR), SOCKET_ERROR);
    if (rc != 0) {
        error = WSAGetLastError();
        ZAVO_LOG_AT(LOG_ERROR, file, __LINE__, tag,
                    "サーバーへの接続(connect)に失敗しました。(ソケット:{%d} "
                    "サーバーアドレス:{%s}:{%d} "
                    "エラーコード:{%d})",
                    int(s), DottedAddress(remote), port, error.load());
        Discard();
        return false;
    }
    // The local and peer addresses are recorded here. The I/O limits are applied only after the
    // connect, which ran under its own limit.
    int len = sizeof address;
    platform::getsockname(s, reinterpret_cast<sockaddr*>(&address), &len);
    len = sizeof peer;
    platform::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len);
    ApplyIoTimeout(s, ioTimeout);
    return true;
}

bool Socket::Open(const char* host, int port) { return Connect(host, port, kFile, "Socket::Open"); }

bool Socket::Listen(int port, const char* host, int backlog) {
    const char* tag = "Socket::Listen";
    sockaddr_in local;
    if (!Create(host, port, local, kFile, tag)) return false;
    SOCKET s = handle.load();
    // Port 0 passes this check, unlike in Connect.
    int rc = (port < 0 || port > 65535)
                 ? (WSASetLastError(WSAEINVAL), SOCKET_ERROR)
                 : platform::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    if (rc != 0) {
        error = WSAGetLastError();
        ZAVO_LOG(LOG_ERROR, tag,
                 "ソケットのネットワークリソースへの割り当て(bind)に失敗しました。(ソケット:{%d} "
                 "割り当てアドレス:{%s}:{%d} エラーコード:{%d})",
                 int(s), DottedAddress(local), port, error.load());
        Discard();
        return false;
    }
    int len = sizeof address;
    platform::getsockname(s, reinterpret_cast<sockaddr*>(&address), &len);
    peer = sockaddr_in{};
    if (platform::listen(s, backlog) != 0) {
        // The bound socket stays held; Close or the destructor closes it.
        error = WSAGetLastError();
        ZAVO_LOG(LOG_ERROR, tag,
                 "ソケットの待ち受け(listen)に失敗しました。(ソケット:{%d} エラーコード:{%d})",
                 int(s), error.load());
        return false;
    }
    return true;
}

SOCKET Socket::AcceptHandle(sockaddr_in& remote) {
    // mutex lets only one thread accept on this listener at a time.
    std::lock_guard<std::mutex> lock(mutex);
    remote = sockaddr_in{};
    int len = sizeof remote;
    SOCKET s = platform::accept(handle.load(), reinterpret_cast<sockaddr*>(&remote), &len);
    if (s == INVALID_SOCKET) {
        error = WSAGetLastError();
        return 0;
    }
    int one = 1;
    // TCP_NODELAY is set on every accepted handle, and a failure to set it is ignored.
    platform::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

Socket* Socket::Accept() {
    sockaddr_in remote{};
    SOCKET s = AcceptHandle(remote);
    if (s == 0) {
        ZAVO_LOG(LOG_TRACE, "Socket::Accept",
                 "ソケット接続の受理(accept)に失敗しました。(ソケット:{%d} エラーコード:{%d})",
                 int(handle.load()), error.load());
        return nullptr;
    }
    Socket* accepted = new (std::nothrow) Socket(s, remote);
    // If allocation fails, the accepted handle is closed and null is returned.
    if (!accepted) platform::closesocket(s);
    return accepted;
}

// A plain socket has no handshake, so HandShake always succeeds.
bool Socket::HandShake() { return true; }

int Socket::Read(char* buffer, int size) {
    SOCKET s = handle.load();
    int n = -1;
    // The deadline is checked by polling first. recv itself is bounded by the socket's receive
    // limit.
    if (AwaitDeadline(s, POLLIN)) {
        n = platform::recv(s, buffer, size, 0);
        if (n < 0) error = WSAGetLastError();
        // The owner's cut looks like the peer's end of stream: it is a failure.
        if (n == 0 && size > 0 && connectionCut != nullptr && connectionCut->IsCut()) {
            n = -1;
            error = WSAEINTR;
        }
    }
    if (n < 0) {
        ZAVO_LOG(LOG_TRACE, "Socket::Read",
                 "データ受信(recv)に失敗しました。(ソケット:{%d} エラーコード:{%d})", int(s),
                 error.load());
        return -1;
    }
    return n;
}

int Socket::Write(const char* data, int length) {
    SOCKET s = handle.load();
    const int left = DeadlineLeftMs();
    // The send limit for this call is the smaller of ioTimeout and the time left. For example,
    // 30000 ms with 4000 ms left gives 4000.
    if (left > 0) ApplyIoTimeout(s, ioTimeout > 0 ? std::min(ioTimeout, left) : left);
    // The return value is what send accepted, which may be fewer than length bytes.
    int n = left == 0 ? (WSASetLastError(WSAETIMEDOUT), SOCKET_ERROR)
                      : platform::send(s, data, length, 0);
    if (n < 0) {
        error = WSAGetLastError();
        ZAVO_LOG(LOG_TRACE, "Socket::Write",
                 "データ送信(send)に失敗しました。(ソケット:{%d} エラーコード:{%d})", int(s),
                 error.load());
        return -1;
    }
    return n;
}

bool Socket::Close() {
    // The exchange lets a concurrent Close or Discard see 0 and leave the handle alone.
    SOCKET s = handle.exchange(0);
    Unregister(s);
    if (platform::closesocket(s) != 0) {
        error = WSAGetLastError();
        ZAVO_LOG(LOG_TRACE, "Socket::Close",
                 "クローズ(closesocket)に失敗しました。(ソケット:{%d} エラーコード:{%d})", int(s),
                 error.load());
        return false;
    }
    ZAVO_LOG(LOG_DEBUG, "Socket::Close", "接続をクローズ(closesocket)しました。(ソケット:{%d})",
             int(s));
    return true;
}
