#pragma once
// Stream and datagram sockets with the calling conventions of the desktop socket library the
// program was first written for, on top of POSIX sockets.
//
// Handles are ids from a table, never reused within the process, and 0 is never issued: a stale
// handle held by another thread can never reach a newer connection, and closing "no socket" is
// refused without any system call. Every call holds a reference on its entry for the length of
// its system call; closesocket() removes the id, shuts the socket down (so a blocked accept, recv,
// recvfrom or WaitSocket on another thread returns) and the descriptor is closed when the last
// call in flight returns. A call woken that way reports SOCKET_ERROR with WSAEINTR, never 0.
//
// Other behaviours supplied here: every descriptor is close-on-exec; SIGPIPE is ignored and send
// never raises it; blocking sends are whole; EINTR is retried; recvfrom reports a datagram longer
// than the buffer as WSAEMSGSIZE; an expired SO_RCVTIMEO/SO_SNDTIMEO limit is WSAETIMEDOUT.
//
// Error codes are kept per thread (WSAGetLastError) and set by failing calls only.
// Handles are 64-bit; log sites pass them as static_cast<int>(handle).
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

using SOCKET = std::uint64_t;
constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);
constexpr int SOCKET_ERROR = -1;
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

// Error numbers as the original platform reports them.
constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
constexpr int WSAEINTR = 10004;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSATYPE_NOT_FOUND = 10109;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;

// The one place where system error numbers become the codes above. `wouldBlock` tells whether an
// EAGAIN came from a non-blocking call (WSAEWOULDBLOCK) or from an expired time limit on a
// blocking one (WSAETIMEDOUT). Unknown numbers are kept as they are.
int WsaErrorFromErrno(int err, bool wouldBlock = false);
// Result of the system's getaddrinfo as the original platform reports it; 0 stays 0.
int WsaErrorFromAddrInfo(int rc);

// Start and stop of socket support; WSAStartup ignores SIGPIPE for the whole process.
int WSAStartup();
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int code);

SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);
int shutdown(SOCKET s, int how);
// SO_RCVTIMEO and SO_SNDTIMEO take a 4-byte count of milliseconds (0 = no limit).
int setsockopt(SOCKET s, int level, int name, const void* value, int length);
int getsockopt(SOCKET s, int level, int name, void* value, int* length);
// Returns 0 or one of the codes above (also kept as the thread's last error).
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
void freeaddrinfo(addrinfo* result);
// timeoutMs > 0 bounds the connect; an expired limit is WSAETIMEDOUT.
int connect(SOCKET s, const sockaddr* address, int length, int timeoutMs = 0);
int bind(SOCKET s, const sockaddr* address, int length);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* address, int* length);
int getsockname(SOCKET s, sockaddr* address, int* length);
int getpeername(SOCKET s, sockaddr* address, int* length);
int recv(SOCKET s, char* buffer, int length, int flags);
// A blocking send returns only when the whole buffer is sent (or on failure).
int send(SOCKET s, const char* buffer, int length, int flags);
// A datagram longer than `length` fills the buffer and fails with WSAEMSGSIZE.
int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength);
int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength);

// Non-blocking mode on or off (the original platform's FIONBIO).
int SetNonBlocking(SOCKET s, bool on);
// Waits for POLLIN/POLLOUT on the socket: the events seen (> 0), 0 when `timeoutMs` passed
// (negative = no limit), SOCKET_ERROR on failure, and WSAEINTR when the socket was closed.
int WaitSocket(SOCKET s, short events, int timeoutMs);

// The IPv4 address of `address` in dotted decimal ("127.0.0.1"), without the port.
std::string DottedAddress(const sockaddr_in& address);

// The system descriptor behind a handle, -1 (WSAENOTSOCK) for an unknown handle. The number
// stays valid only while the handle is open or held by a SocketHold; code that hands it to
// another library (TLS) keeps a SocketHold for the length of each such call.
int NativeFd(SOCKET s);

struct SocketEntry;

// Keeps the descriptor of a handle open while held, even across a closesocket() from another
// thread (which still shuts it down, so blocked calls return).
class SocketHold {
public:
    explicit SocketHold(SOCKET s);
    ~SocketHold();
    SocketHold(const SocketHold&) = delete;
    SocketHold& operator=(const SocketHold&) = delete;

    // -1 when the handle was unknown.
    int fd() const;
    bool valid() const { return entry_ != nullptr; }
    // True once closesocket() has been called on the handle.
    bool closed() const;

private:
    std::shared_ptr<SocketEntry> entry_;
};

// Number of handles currently open (for leak checks in tests).
std::size_t OpenSocketCountForTest();

}  // namespace platform
