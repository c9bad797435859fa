// Load client for the WebSocket echo benchmark: one blocking OpenSSL client that drives two echo
// servers in the same run and prints each figure with the ratio ours/reference.
//   ws_bench_client CA PORT_OURS PORT_REFERENCE [SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Each Conn is one blocking TLS WebSocket connection to a loopback port, set up entirely in the
// constructor: TCP connect, TLS handshake, then the HTTP upgrade. Any failed step returns early
// and leaves ok false. The destructor frees only what was created, so a half-built Conn is still
// torn down.
class Conn {
public:
    Conn(SSL_CTX* ctx, int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A server that stalls fails its figure instead of hanging the run.
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // SNI and certificate host checking both use "localhost"; with SSL_VERIFY_PEER from main,
        // the server certificate must match that name and chain to the CA file.
        SSL_set_tlsext_host_name(ssl, "localhost");
        SSL_set1_host(ssl, "localhost");
        if (SSL_connect(ssl) != 1) return;
        std::string req =
            "GET /zavo3 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: x-korvel-handshake\r\n\r\n";
        SSL_write(ssl, req.data(), static_cast<int>(req.size()));
        // Reads until the end of the response headers; any frame bytes that arrived in the same
        // read stay in `in` after the erase below.
        while (in.find("\r\n\r\n") == std::string::npos)
            if (!Fill()) return;
        std::size_t end = in.find("\r\n\r\n") + 4;
        // rfind at position 0 is a prefix test, so only a status line starting with "HTTP/1.1 101"
        // marks the connection usable.
        ok = in.rfind("HTTP/1.1 101", 0) == 0;
        in.erase(0, end);
    }
    ~Conn() {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (fd >= 0) ::close(fd);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Builds one masked client text frame: 0x81 is FIN plus the text opcode, and the mask bit is
    // ORed into the length byte. For example, 32 bytes gives length byte 0xA0, and 1200 bytes
    // gives 0xFE then 0x04 0xB0 as a 16-bit length. Returns true only if the whole frame went out
    // in one SSL_write.
    bool Send(const std::string& payload) {
        std::string f;
        f += static_cast<char>(0x81);
        std::size_t n = payload.size();
        if (n < 126) {
            f += static_cast<char>(0x80 | n);
        } else {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(n >> 8);
            f += static_cast<char>(n & 0xFF);
        }
        // Every frame uses this same masking key; each payload byte is XORed with key[i % 4].
        unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
        f.append(reinterpret_cast<char*>(key), 4);
        for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
        return SSL_write(ssl, f.data(), static_cast<int>(f.size())) == static_cast<int>(f.size());
    }
    // One text frame's payload length (the payload itself is skipped).
    long Receive() {
        // Server frames carry no masking key, so the header is 2 bytes, or 4 with a 16-bit length.
        // A 1200-byte echo arrives as 0x81 0x7E 0x04 0xB0 plus payload: h = 4, 1204 bytes are
        // erased, and 1200 is returned. The opcode is not checked, and a 64-bit length gives -1.
        for (;;) {
            if (in.size() >= 2) {
                std::size_t n = static_cast<unsigned char>(in[1]) & 0x7F, h = 2;
                if (n == 126) {
                    if (in.size() < 4) goto more;
                    n = (static_cast<std::size_t>(static_cast<unsigned char>(in[2])) << 8) |
                        static_cast<unsigned char>(in[3]);
                    h = 4;
                } else if (n == 127) {
                    return -1;
                }
                if (in.size() >= h + n) {
                    in.erase(0, h + n);
                    return static_cast<long>(n);
                }
            }
        // Reached when the header or payload is incomplete; blocks for more bytes and parses again
        // from the front of `in`.
        more:
            if (!Fill()) return -1;
        }
    }

    bool ok = false;

private:
    // Returns false on error, close, or after the 10 s receive timeout, which turns a stalled
    // server into a failed figure.
    bool Fill() {
        char buf[16384];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    int fd = -1;
    SSL* ssl = nullptr;
    std::string in;
};

struct Stats {
    double p50 = 0, p99 = 0;
};

// p50 is the upper middle element. p99 is at index size*99/100, clamped: 300 handshake samples
// give v[150] and v[297].
Stats Percentiles(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.p50 = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    return s;
}

// The timed span is the Conn constructor only, since t1 is taken before the destructor's TLS
// shutdown. The first failure stops the series, so a server can end with fewer samples.
void Handshakes(SSL_CTX* ctx, int port, int count, std::vector<double>& t) {
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        Conn c(ctx, port);
        auto t1 = Clock::now();
        if (!c.ok) {
            std::fprintf(stderr, "handshake failed on port %d\n", port);
            break;
        }
        t.push_back(Us(t1 - t0));
    }
}

void RoundTrips(SSL_CTX* ctx, int port, std::size_t size, int count, std::vector<double>& t) {
    Conn c(ctx, port);
    std::string msg(size, 'r');
    // The first 200 round trips warm the connection and are not recorded. A failed send or a reply
    // of the wrong length ends the series early.
    for (int i = 0; i < count + 200 && c.ok; ++i) {
        auto t0 = Clock::now();
        if (!c.Send(msg) || c.Receive() != static_cast<long>(size)) break;
        if (i >= 200) t.push_back(Us(Clock::now() - t0));
    }
}

// Echoes per second with `window` messages in flight on each of `conns` connections.
double Throughput(SSL_CTX* ctx, int port, int conns, double seconds, int window = 32) {
    // Each thread uses its own connection and first puts `window` messages in flight. It then
    // sends one message per echo received until `stop`, and after that only drains. `done`
    // therefore counts every echo, and the elapsed time runs until all threads have joined,
    // including connects and the drain.
    std::atomic<long> total{0};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    auto stop =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < conns; ++i) {
        threads.emplace_back([&] {
            Conn c(ctx, port);
            if (!c.ok) return;
            std::string msg(32, 't');
            long done = 0;
            int inFlight = 0;
            for (; inFlight < window; ++inFlight) c.Send(msg);
            while (inFlight > 0) {
                if (c.Receive() < 0) break;
                --inFlight;
                ++done;
                if (Clock::now() < stop) {
                    c.Send(msg);
                    ++inFlight;
                }
            }
            total += done;
        });
    }
    for (auto& t : threads) t.join();
    return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The ratio prints 0 when the reference figure is 0, such as when it has no samples.
void Row(const char* name, double ours, double ref, const char* unit) {
    std::printf("%-38s %12.1f %12.1f %9.2f  %s\n", name, ours, ref, ref > 0 ? ours / ref : 0.0,
                unit);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s CA PORT_OURS PORT_REFERENCE [SECONDS]\n", argv[0]);
        return 2;
    }
    int ours = std::atoi(argv[2]), ref = std::atoi(argv[3]);
    double seconds = argc > 4 ? std::atof(argv[4]) : 1.0;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, argv[1], nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // No session resumption: every connection pays the full handshake on both servers.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

    // Every figure is taken in rounds that alternate between the servers (and which goes first),
    // so that load from elsewhere on the machine falls on both alike.
    constexpr int kRounds = 5;
    // Even rounds run ours first and odd rounds the reference first, so over 5 rounds ours leads 3
    // times and the reference 2.
    auto alternate = [&](auto&& run) {
        for (int r = 0; r < kRounds; ++r) {
            if (r % 2 == 0) {
                run(ours, true);
                run(ref, false);
            } else {
                run(ref, false);
                run(ours, true);
            }
        }
    };
    std::printf("%-38s %12s %12s %9s\n", "figure", "ours", "reference", "ours/ref");
    std::vector<double> ho, hr;
    // 60 handshakes per round gives up to 300 samples per server.
    alternate([&](int port, bool mine) { Handshakes(ctx, port, 60, mine ? ho : hr); });
    Stats so = Percentiles(ho), sr = Percentiles(hr);
    Row("connect+TLS+upgrade median", so.p50, sr.p50, "us (lower is better)");
    Row("connect+TLS+upgrade p99", so.p99, sr.p99, "us (lower is better)");
    for (std::size_t size : {std::size_t(32), std::size_t(1200)}) {
        std::vector<double> o, r;
        // 1000 recorded round trips per round gives up to 5000 samples, whose p99 is v[4950].
        alternate([&](int port, bool mine) { RoundTrips(ctx, port, size, 1000, mine ? o : r); });
        Stats a = Percentiles(o), b = Percentiles(r);
        std::string n = "round trip " + std::to_string(size) + " B";
        Row((n + " median").c_str(), a.p50, b.p50, "us (lower is better)");
        Row((n + " p99").c_str(), a.p99, b.p99, "us (lower is better)");
    }
    for (int conns : {1, 16}) {
        std::vector<double> o, r;
        // Each round adds exactly one rate per server, so o and r always hold 5 values and index 2
        // below is their median.
        alternate([&](int port, bool mine) {
            (mine ? o : r).push_back(Throughput(ctx, port, conns, seconds));
        });
        std::sort(o.begin(), o.end());
        std::sort(r.begin(), r.end());
        std::string n =
            "messages/s, " + std::to_string(conns) + (conns == 1 ? " connection" : " connections");
        Row(n.c_str(), o[o.size() / 2], r[r.size() / 2],
            "32 B, 32 in flight each, median of rounds (higher is better)");
    }
    SSL_CTX_free(ctx);
    return 0;
}
