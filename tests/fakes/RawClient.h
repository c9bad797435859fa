#pragma once
// A plain TCP client for byte-level tests of local servers: every read waits at most a few
// seconds, so a server that stays silent fails the test instead of hanging it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "fakes/WebSocketFakes.h"

class RawClient {
public:
    // receiveBuffer > 0: the socket's receive buffer, set before the connect (a peer that reads
    // slowly then holds little in the kernel).
    explicit RawClient(int port, int waitMs = 5000, int receiveBuffer = 0) : waitMs(waitMs) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
        int one = 1;
        if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() {
        if (fd >= 0) ::close(fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return fd >= 0; }
    bool Send(const std::string& s) {
        return fd >= 0 &&
               ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // Reads exactly n bytes (fewer when the peer closes or the wait expires).
    std::string Read(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            char buf[65536];
            int got = ReadSome(buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    // Reads up to and including the blank line of an HTTP head.
    std::string ReadHead() {
        std::string out;
        while (out.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (ReadSome(&c, 1) != 1) break;
            out += c;
        }
        return out;
    }
    // Everything until the peer closes; `closed` tells whether it did within the wait.
    std::string ReadToEnd(bool* closed = nullptr) {
        std::string out;
        for (;;) {
            char buf[4096];
            int got = ReadSome(buf, sizeof buf);
            if (got <= 0) {
                if (closed) *closed = got == 0;
                return out;
            }
            out.append(buf, static_cast<std::size_t>(got));
        }
    }
    // One unmasked-by-the-server frame: returns its payload, `opcode` and `head` bytes.
    bool ReadFrame(std::string& payload, unsigned& first, std::string* head = nullptr) {
        std::string h = Read(2);
        if (h.size() != 2) return false;
        first = static_cast<unsigned char>(h[0]);
        uint64_t n = static_cast<unsigned char>(h[1]) & 0x7F;
        if (static_cast<unsigned char>(h[1]) & 0x80) return false;  // servers never mask
        if (n == 126) {
            std::string e = Read(2);
            h += e;
            n = (static_cast<uint64_t>(static_cast<unsigned char>(e[0])) << 8) |
                static_cast<unsigned char>(e[1]);
        } else if (n == 127) {
            std::string e = Read(8);
            h += e;
            n = 0;
            for (char c : e) n = (n << 8) | static_cast<unsigned char>(c);
        }
        if (head) *head = h;
        payload = Read(static_cast<std::size_t>(n));
        return payload.size() == n;
    }
    void ShutdownWrite() { ::shutdown(fd, SHUT_WR); }

    int fd = -1;

private:
    int ReadSome(char* buf, std::size_t n) {
        pollfd p{fd, POLLIN, 0};
        if (fd < 0 || ::poll(&p, 1, waitMs) != 1) return -1;
        return static_cast<int>(::recv(fd, buf, n, 0));
    }
    int waitMs;
};

inline std::string UpgradeRequest(const char* target = "/zavo3",
                                  const char* protocol = "x-korvel-handshake",
                                  const char* key = "dGhlIHNhbXBsZSBub25jZQ==") {
    std::string r = std::string("GET ") + target +
                    " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: " +
                    key + "\r\nSec-WebSocket-Version: 13\r\n";
    if (protocol) r += std::string("Sec-WebSocket-Protocol: ") + protocol + "\r\n";
    return r + "\r\n";
}
