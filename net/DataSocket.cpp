/*
 * Wraps one IPv4 UDP socket. Open creates a socket and replaces any held one. It optionally
 * resolves a local host through Lookup, binds, and records the bound address. SetPeer resolves the
 * destination that Write sends to, while Read stores the sender of each datagram in address. The
 * handle is atomic and is read once per call, so Close or Discard on one thread makes a Read or
 * Write on another fail. Both Close and Discard exchange the handle with 0, so each handle is
 * given to only one closer. error keeps the last code, which is 0 after a lookup that succeeded.
 */
#include "net/DataSocket.h"

#include "core/Logger.h"
#include "net/Socket.h"
#include "platform/system/clock.h"

using namespace platform;

namespace {

constexpr const char* kFile = "DataSocket";

}  // namespace

// A handle of 0 means no socket is held.
DataSocket::DataSocket() : error(0), handle(0), address{}, peer{} {}

DataSocket::~DataSocket() { Discard(); }

void DataSocket::Discard() {
    // The exchange hands the handle to exactly one caller, so a Close and the destructor never
    // both close it.
    SOCKET h = handle.exchange(0);
    if (h != 0) platform::closesocket(h);
}

void DataSocket::BoundLookups(ConnectionCut* cut, int limitMs) {
    lookupCut = cut;
    // A negative limit counts as 0, which means no time limit.
    lookupMs = limitMs > 0 ? limitMs : 0;
}

int DataSocket::Lookup(const char* host, sockaddr_in& target) const {
    // The bound is an absolute steady time: a limit of 3000 at time 10000 gives 13000; 0 means the
    // lookup has no deadline.
    const std::int64_t until = lookupMs > 0 ? platform::SteadyNowMs() + lookupMs : 0;
    return Socket::Lookup(host, target, lookupCut, until);
}

bool DataSocket::Open(int port, const char* host) {
    SOCKET s = platform::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) {
        error = WSAGetLastError();
        ZAVO_LOG(LOG_ERROR, "DataSocket::Open",
                 "ソケットの作成(socket)に失敗しました。(エラーコード:{%d})", error.load());
        return false;
    }
    // A socket still held from an earlier Open is replaced, not leaked.
    SOCKET old = handle.exchange(s);
    // Only a nonzero old handle is closed, so the first Open closes nothing.
    if (old != 0) platform::closesocket(old);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(std::uint16_t(port));
    // Without a host the socket binds every local interface; a resolved host overwrites this
    // address.
    local.sin_addr.s_addr = INADDR_ANY;
    if (host) {
        // error takes the lookup's result even on success, so it reads 0 after a good lookup.
        int rc = Lookup(host, local);
        error = rc;
        if (rc != 0) {
            // Discard runs before the log line, so the socket is already gone when the failure is
            // reported.
            Discard();
            ZAVO_LOG(LOG_ERROR, "DataSocket::Open",
                     "アドレスの取得(getaddrinfo)に失敗しました。(ホスト名:{%s} エラーコード:{%d})",
                     host, rc);
            return false;
        }
        ZAVO_LOG(LOG_DEBUG, "DataSocket::Open", "IPアドレス取得({%s}):{%s}", host,
                 platform::DottedAddress(local));
    }
    // A port outside 0-65535 would wrap in the conversion and bind another port.
    int rc = (port < 0 || port > 65535)
                 ? (WSASetLastError(WSAEINVAL), SOCKET_ERROR)
                 : platform::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    // The WSASetLastError call above makes this read WSAEINVAL for a port such as 70000, just as a
    // failed bind leaves its own code.
    if (rc != 0) {
        int code = WSAGetLastError();
        error = code;
        ZAVO_LOG(LOG_ERROR, "DataSocket::Open",
                 "ソケットのネットワークリソースへの割り当て(bind)に失敗しました。(ソケット:{%d} "
                 "割り当てアドレス:{%s}:{%d} エラーコード:{%d})",
                 int(s), platform::DottedAddress(local), port, code);
        Discard();
        return false;
    }
    sockaddr_in bound{};
    int len = sizeof bound;
    // When port 0 was asked, the system picks a port, and this reads back the address that was
    // actually bound.
    platform::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
    address = bound;
    // Clears any destination from an earlier SetPeer, so a reopened socket sends nowhere until
    // SetPeer runs again.
    peer = sockaddr_in{};
    return true;
}

bool DataSocket::SetPeer(const char* host, int port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    // An out-of-range port leaves port 0, to which every send fails.
    target.sin_port = (port < 1 || port > 65535) ? 0 : htons(std::uint16_t(port));
    target.sin_addr.s_addr = INADDR_ANY;
    // The peer is stored before the lookup, so after a failed lookup it holds the unresolved
    // address with the port.
    peer = target;
    // A null host fails as WSAHOST_NOT_FOUND without any lookup.
    int rc = host ? Lookup(host, target) : WSAHOST_NOT_FOUND;
    error = rc;
    if (rc != 0) {
        // Also ends a Read blocked on another thread.
        Discard();
        ZAVO_LOG(LOG_ERROR, "DataSocket::SetPeer",
                 "アドレスの取得(getaddrinfo)に失敗しました。(ホスト名:{%s} エラーコード:{%d})",
                 host ? host : "", rc);
        return false;
    }
    peer = target;
    ZAVO_LOG(LOG_DEBUG, "DataSocket::SetPeer", "IPアドレス取得({%s}):{%s}", host,
             platform::DottedAddress(peer));
    return true;
}

int DataSocket::Read(char* buffer, int size) {
    // The handle is read once; if it is closed meanwhile, recvfrom fails and -1 is returned.
    SOCKET s = handle.load();
    sockaddr_in from{};
    int len = sizeof from;
    int n = platform::recvfrom(s, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        int code = WSAGetLastError();
        error = code;
        ZAVO_LOG(LOG_TRACE, "DataSocket::Read",
                 "データ受信(recvfrom)に失敗しました。(ソケット:{%d} エラーコード:{%d})", int(s),
                 code);
        return -1;
    }
    // Only a successful receive replaces address, so it then names the last sender.
    address = from;
    return n;
}

int DataSocket::Write(const char* data, int length) {
    SOCKET s = handle.load();
    // Works on a copy of the peer, so the whole address of one sendto stays together even if
    // SetPeer runs on another thread.
    sockaddr_in to = peer;
    int n = platform::sendto(s, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n < 0) {
        int code = WSAGetLastError();
        error = code;
        ZAVO_LOG(LOG_TRACE, "DataSocket::Write",
                 "データ送信(sendto)に失敗しました。(ソケット:{%d} エラーコード:{%d})", int(s),
                 code);
        return -1;
    }
    return n;
}

bool DataSocket::Close() {
    // Leaves 0 behind, so the destructor's Discard does not close the handle again.
    SOCKET s = handle.exchange(0);
    if (platform::closesocket(s) != 0) {
        int code = WSAGetLastError();
        error = code;
        ZAVO_LOG(LOG_TRACE, "DataSocket::Close",
                 "クローズ(closesocket)に失敗しました。(ソケット:{%d} エラーコード:{%d})", int(s),
                 code);
        return false;
    }
    return true;
}
