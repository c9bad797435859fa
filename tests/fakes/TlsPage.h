#pragma once
// A page of the local endpoint, as a test drives it: a TLS connection to 127.0.0.1 (the server
// certificate is not checked), then either the upgrade to "/zavo3" with the page protocol,
// masked text frames out and text frames in, or one plain request. Every read waits at most a
// few seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <string>

class TlsPage {
public:
    explicit TlsPage(int port, int waitMs = 10000) : waitMs(waitMs) {
        ctx = SSL_CTX_new(TLS_client_method());
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        connected = Wait() && SSL_connect(ssl) == 1;
    }
    // `origin` empty: a client that is not a browser page (no Origin field).
    bool Upgrade(const std::string& origin = "") {
        if (!connected) return false;
        std::string request =
            "GET /zavo3 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: x-korvel-handshake\r\n";
        if (!origin.empty()) request += "Origin: " + origin + "\r\n";
        request += "\r\n";
        if (!Write(request)) return false;
        while (in.find("\r\n\r\n") == std::string::npos)
            if (!Fill()) return false;
        const bool upgraded = in.rfind("HTTP/1.1 101", 0) == 0;
        in.erase(0, in.find("\r\n\r\n") + 4);
        return upgraded;
    }
    // A plain GET of `target`; the whole answer up to the end of the connection.
    std::string Get(const std::string& target) {
        if (!connected || !Write("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"))
            return {};
        while (Fill()) {}
        return in;
    }
    ~TlsPage() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
        SSL_CTX_free(ctx);
    }
    TlsPage(const TlsPage&) = delete;
    TlsPage& operator=(const TlsPage&) = delete;

    bool Send(const std::string& text) { return SendFrame(0x81, text); }
    // A final frame of `first` (FIN and opcode), masked as a client's.
    bool SendFrame(unsigned first, const std::string& text) {
        std::string frame(1, static_cast<char>(first));
        const std::size_t n = text.size();
        if (n < 126) {
            frame += static_cast<char>(0x80 | n);
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(n >> 8);
            frame += static_cast<char>(n & 0xFF);
        }
        const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(reinterpret_cast<const char*>(mask), 4);
        for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
        return Write(frame);
    }

    // The next text message; false when none came in time or the connection ended.
    bool Next(std::string& text) {
        for (;;) {
            if (!Need(2)) return false;
            const unsigned opcode = static_cast<unsigned char>(in[0]) & 0x0F;
            std::size_t length = static_cast<unsigned char>(in[1]) & 0x7F;
            std::size_t head = 2;
            if (length == 126) {
                if (!Need(4)) return false;
                length =
                    (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
                head = 4;
            }
            if (!Need(head + length)) return false;
            std::string payload = in.substr(head, length);
            in.erase(0, head + length);
            // A browser answers the endpoint's keep-alive ping.
            if (opcode == 0x9 && !SendFrame(0x8A, payload)) return false;
            if (opcode == 0x8) {
                ended = true;
                return false;
            }
            if (opcode == 0x1) {
                text = payload;
                return true;
            }
        }
    }
    // The next text that starts with `prefix`, skipping others.
    bool NextStarting(const std::string& prefix, std::string& text) {
        while (Next(text))
            if (text.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // True once the server has ended the connection (close frame or end of the stream) within
    // the wait; texts before the end are skipped.
    bool WaitClosed() {
        std::string text;
        while (Next(text)) {}
        return ended;
    }

    int fd = -1;

private:
    bool Wait() {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        return ::poll(&p, 1, waitMs) == 1;
    }
    bool Write(const std::string& data) {
        return ssl && SSL_write(ssl, data.data(), static_cast<int>(data.size())) ==
                          static_cast<int>(data.size());
    }
    bool Fill() {
        if (!ssl) return false;
        if (SSL_pending(ssl) == 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, waitMs) != 1) return false;
        }
        char buf[4096];
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
            ended = true;
            return false;
        }
        in.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    bool Need(std::size_t n) {
        while (in.size() < n)
            if (!Fill()) return false;
        return true;
    }

    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::string in;
    bool connected = false;
    bool ended = false;
    int waitMs;
};
