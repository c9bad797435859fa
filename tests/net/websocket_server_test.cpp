// The server over the plain Listen with raw clients on loopback: the wire bytes, the client
// limit, thread release, Close with open connections, a second Listen and the request deadline
// (also over TLS).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "fakes/PagePeers.h"
#include "fakes/RawClient.h"
#include "fakes/WebSocketFakes.h"
#include "net/WebSocket.h"
#include "platform/net/socket.h"
#include "platform/system/clock.h"
#include "tests/net/log_capture.h"

namespace {

// The program's clock stands still unless the test moves it.
struct ManualClock {
    ManualClock() { platform::UseManualClockForTest(1'000'000, platform::WallNowUs()); }
    ~ManualClock() { platform::UseRealClockForTest(); }
};

const std::string NOT_FOUND(WebSocket::NOT_FOUND, WebSocket::NOT_FOUND_LENGTH);
const std::string ANSWER =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
    "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    "Sec-WebSocket-Protocol: x-korvel-handshake\r\nUpgrade: websocket\r\n\r\n";

class WebSocketServer : public ::testing::Test {
protected:
    void SetUp() override {
        platform::WSAStartup();
        session.mode = RecordingSession::ECHO;
    }
    void TearDown() override { server.Close(); }
    int Start(int clientLimit = 16, int messageLimit = 2048) {
        EXPECT_TRUE(server.Listen(0, "127.0.0.1", clientLimit, messageLimit));
        server.AddSession(&session);
        return server.ListeningPort();
    }
    bool Upgraded(RawClient& c, const char* protocol = "x-korvel-handshake") {
        return c.Send(UpgradeRequest("/zavo3", protocol)) &&
               c.ReadHead().rfind("HTTP/1.1 101 ", 0) == 0;
    }
    // Whether `n` connections are listed within 10 s.
    bool Listed(std::size_t n) {
        return Eventually([&] {
            MutexLock lock(server.mutex);
            return server.clients.size() == n;
        });
    }
    // Polls `done` for up to 10 s.
    template <class F>
    static bool Eventually(F done) {
        for (int i = 0; i < 1000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    // A capture that outlives the server: its connection threads may still log as a test ends.
    net_test::LogCapture& Capture() { return capture.emplace(); }

    std::optional<net_test::LogCapture> capture;
    RecordingSession session;
    WebSocket server;
};

}  // namespace

TEST_F(WebSocketServer, UpgradeEchoAndCloseOnTheWire) {
    int port = Start();
    RawClient c(port);
    ASSERT_TRUE(c.Connected());
    // The first frame travels in the same segment as the head.
    ASSERT_TRUE(c.Send(UpgradeRequest() + ClientFrame(1, true, "hello")));
    EXPECT_EQ(c.ReadHead(), ANSWER);
    std::string payload, head;
    unsigned first = 0;
    ASSERT_TRUE(c.ReadFrame(payload, first, &head));
    EXPECT_EQ(head, std::string("\x81\x05", 2));
    EXPECT_EQ(payload, "hello");
    // A long message comes back in pieces of the message limit, each its own final frame.
    ASSERT_TRUE(c.Send(ClientFrame(1, true, std::string(5000, 'm'))));
    for (std::size_t expect : {2048u, 2048u, 904u}) {
        ASSERT_TRUE(c.ReadFrame(payload, first, &head));
        EXPECT_EQ(payload.size(), expect);
        EXPECT_EQ(first, 0x81u);
    }
    ASSERT_TRUE(c.Send(ClientFrame(9, true, "pi")));
    ASSERT_TRUE(c.ReadFrame(payload, first));
    EXPECT_EQ(first, 0x8Au);
    EXPECT_EQ(payload, "pi");
    ASSERT_TRUE(c.Send(ClientFrame(8, true, "\x03\xE8")));
    bool closed = false;
    EXPECT_EQ(c.ReadToEnd(&closed), std::string("\x88\x00", 2));
    EXPECT_TRUE(closed);
    ASSERT_TRUE(session.WaitClosed(1));
    EXPECT_EQ(session.Calls(),
              (std::vector<std::string>{"s connect /zavo3 [x-korvel-handshake]", "s text 1081 5",
                                        "s text 1001 2048", "s text 1000 2048", "s text 1080 904",
                                        "s close"}));
}

TEST_F(WebSocketServer, RefusalsAreTheFixedAnswer) {
    int port = Start();
    struct Row {
        const char* name;
        std::string request;
    } rows[] = {
        {"wrong path", UpgradeRequest("/other")},
        {"wrong protocol", UpgradeRequest("/zavo3", "chat")},
        {"plain request nobody handles", "GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n"},
        {"head longer than the limit",
         "GET /zavo3 HTTP/1.1\r\nX-Pad: " + std::string(3000, 'p') + "\r\n\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient c(port);
        ASSERT_TRUE(c.Send(row.request));
        bool closed = false;
        EXPECT_EQ(c.ReadToEnd(&closed), NOT_FOUND);
        EXPECT_TRUE(closed);
    }
    session.answers["/zavo3"] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nOK\r\n";
    RawClient c(port);
    ASSERT_TRUE(c.Send("GET /zavo3 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(c.ReadToEnd(&closed), session.answers["/zavo3"]);
    EXPECT_TRUE(closed);
    // The handled plain request is followed by OnClose; the refused ones never were.
    ASSERT_TRUE(session.WaitClosed(1));
    EXPECT_EQ(session.closed, 1);
}

TEST_F(WebSocketServer, ClientLimitCountsUpgradedConnectionsOnly) {
    int port = Start(2);
    // Sockets that never finish their handshake keep no page out.
    RawClient idle1(port), idle2(port), idle3(port);
    ASSERT_TRUE(Listed(3));
    RawClient a(port), b(port);
    ASSERT_TRUE(Upgraded(a));
    ASSERT_TRUE(Upgraded(b));
    // A third upgrade is closed without an answer, the session never asked.
    RawClient c(port);
    ASSERT_TRUE(c.Send(UpgradeRequest()));
    bool closed = false;
    EXPECT_EQ(c.ReadToEnd(&closed), "");
    EXPECT_TRUE(closed);
    // Once one has gone, a new connection is served again.
    a.Send(ClientFrame(8, true, ""));
    a.ReadToEnd();
    ASSERT_TRUE(session.WaitClosed(1));
    ASSERT_TRUE(Listed(4));  // b and the idle ones
    RawClient d(port);
    EXPECT_TRUE(Upgraded(d));
    EXPECT_EQ(session.admitted, 3);
}

TEST_F(WebSocketServer, EndedConnectionThreadsAreReleased) {
    int port = Start(4);
    for (int i = 0; i < 300; ++i) {
        RawClient c(port);
        ASSERT_TRUE(c.Send(UpgradeRequest() + ClientFrame(8, true, "")));
        ASSERT_EQ(c.ReadToEnd().rfind("HTTP/1.1 101 ", 0), 0u)
            << "connection " << i << " was not served";
        // The peer sees the close before the server unlists the connection; the next one
        // would count against the limit while this one is still listed.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                MutexLock lock(server.mutex);
                if (server.clients.empty()) break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), until)
                << "connection " << i << " stays listed";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Threads still ending when the next connection comes are released on a later accept.
        ASSERT_LE(server.ThreadCountForTest(), 8u) << "after " << i << " connections";
    }
    EXPECT_TRUE(session.WaitClosed(300));
}

TEST_F(WebSocketServer, CloseEndsEveryConnectionAndThread) {
    int port = Start();
    std::vector<std::unique_ptr<RawClient>> open;
    for (int i = 0; i < 8; ++i) {
        open.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(Upgraded(*open.back()));
    }
    RawClient idle(port);  // connected, head never sent
    ASSERT_TRUE(Eventually([&] {
        MutexLock lock(server.mutex);
        return server.clients.size() == 9;
    }));
    server.Close();
    EXPECT_FALSE(server.running);
    EXPECT_EQ(server.clients.size(), 0u);
    EXPECT_EQ(server.ThreadCountForTest(), 0u);
    EXPECT_EQ(session.closed, 8);
    for (auto& c : open) {
        bool closed = false;
        EXPECT_EQ(c->ReadToEnd(&closed), "");
        EXPECT_TRUE(closed);
    }
    RawClient late(port);
    EXPECT_FALSE(late.Connected() && late.Send("x") && late.ReadHead().size() > 0);
    server.Close();  // a second Close does nothing more
}

TEST_F(WebSocketServer, ListenFailuresAndASecondListen) {
    WebSocket never;
    never.Close();  // never listened: nothing to do
    EXPECT_FALSE(never.Listen(0, "bad host", 2, 2048));
    EXPECT_NE(never.lastError, 0);
    EXPECT_EQ(never.socket, nullptr);
    never.Close();

    int first = Start();
    RawClient a(first);
    ASSERT_TRUE(Upgraded(a));
    // Listening again closes the first listener and its connections.
    ASSERT_TRUE(server.Listen(0, "127.0.0.1", 16, 0));
    int second = server.ListeningPort();
    bool closed = false;
    EXPECT_EQ(a.ReadToEnd(&closed), "");
    EXPECT_TRUE(closed);
    RawClient refused(first);
    EXPECT_FALSE(refused.Connected());
    RawClient b(second);
    ASSERT_TRUE(b.Send(UpgradeRequest() + ClientFrame(1, true, std::string(3000, 'n'))));
    b.ReadHead();
    // A message limit that is not positive is the default 2048.
    std::string payload;
    unsigned first_byte = 0;
    ASSERT_TRUE(b.ReadFrame(payload, first_byte));
    EXPECT_EQ(payload.size(), 2048u);
}

TEST_F(WebSocketServer, SilentPeerIsDroppedTenSecondsAfterItsAccept) {
    ManualClock clock;
    int port = Start(2);
    RawClient silent(port), partial(port);
    ASSERT_TRUE(partial.Send("GET /zavo3 HTTP/1.1\r\n"));
    ASSERT_TRUE(Listed(2));
    platform::AdvanceClockForTest(WebSocket::REQUEST_TIMEOUT_MS - 1);
    RawClient upgraded(port);
    ASSERT_TRUE(Upgraded(upgraded));
    platform::AdvanceClockForTest(1);
    bool closed = false;
    EXPECT_EQ(silent.ReadToEnd(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(partial.ReadToEnd(&closed), "");
    EXPECT_TRUE(closed);
    // An upgraded connection is not subject to the deadline.
    platform::AdvanceClockForTest(WebSocket::REQUEST_TIMEOUT_MS);
    ASSERT_TRUE(upgraded.Send(ClientFrame(1, true, "still here")));
    std::string payload;
    unsigned first = 0;
    ASSERT_TRUE(upgraded.ReadFrame(payload, first));
    EXPECT_EQ(payload, "still here");
}

// Over TLS the one deadline from the accept covers the TLS handshake and the request head
// together: a handshake late in the ten seconds leaves the head only what is left of them.
TEST_F(WebSocketServer, TlsHandshakeAndRequestHeadShareTheDeadlineFromTheAccept) {
    ManualClock clock;
    page_peers::ServerKeys keys;
    ASSERT_TRUE(server.Listen(keys.certificate, keys.privateKey, 0, "127.0.0.1", 2, 2048));
    server.AddSession(&session);
    const int port = server.ListeningPort();
    RawClient silent(port), late(port);
    ASSERT_TRUE(Listed(2));
    platform::AdvanceClockForTest(WebSocket::REQUEST_TIMEOUT_MS / 2);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), SSL_free);
    const timeval limit{10, 0};  // a server that stalls fails the test instead of hanging it
    ::setsockopt(late.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL_set_fd(tls.get(), late.fd);
    ASSERT_EQ(SSL_connect(tls.get()), 1);
    const std::string partial = "GET /zavo3 HTTP/1.1\r\n";
    ASSERT_EQ(SSL_write(tls.get(), partial.data(), static_cast<int>(partial.size())),
              static_cast<int>(partial.size()));

    platform::AdvanceClockForTest(WebSocket::REQUEST_TIMEOUT_MS / 2);
    bool closed = false;
    EXPECT_EQ(silent.ReadToEnd(&closed), "");
    EXPECT_TRUE(closed) << "the TLS handshake is under the deadline";
    late.ReadToEnd(&closed);  // at most the TLS close notice
    EXPECT_TRUE(closed) << "the request head has what the handshake left of the ten seconds";
}

TEST_F(WebSocketServer, HandshakesHaveACapAndRefusalsAreLoggedOnceASecond) {
    ManualClock clock;
    net_test::LogCapture& log = Capture();
    int port = Start(2);
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < WebSocket::HANDSHAKE_LIMIT; ++i)
        silent.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(Listed(WebSocket::HANDSHAKE_LIMIT));
    auto refused = [&] {
        RawClient c(port);
        bool closed = false;
        return c.ReadToEnd(&closed).empty() && closed;
    };
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(refused()) << i;
    platform::AdvanceClockForTest(1000);
    EXPECT_TRUE(refused());
    // Ten seconds after their accept the silent ones are gone, and a page gets in.
    platform::AdvanceClockForTest(WebSocket::REQUEST_TIMEOUT_MS);
    for (auto& c : silent) EXPECT_EQ(c->ReadToEnd(), "");
    ASSERT_TRUE(Listed(0));
    RawClient page(port);
    EXPECT_TRUE(Upgraded(page));

    std::vector<std::string> lines;
    for (const std::string& l : log.Lines())
        if (l.find("上限") != std::string::npos) lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[WARN] : 接続数が上限(64)に達しているため、接続をクローズします。"),
              std::string::npos);
    EXPECT_EQ(lines[0].find("省略"), std::string::npos);
    EXPECT_NE(lines[1].find(")(同様の5件を省略しました)"), std::string::npos) << lines[1];
}

TEST_F(WebSocketServer, SilentPageIsPingedThenClosed) {
    ManualClock clock;
    int port = Start();
    RawClient quiet(port), alive(port);
    ASSERT_TRUE(Upgraded(quiet));
    ASSERT_TRUE(Upgraded(alive));
    std::string payload;
    unsigned first = 0;
    platform::AdvanceClockForTest(WebSocket::KEEPALIVE_MS - 1);
    ASSERT_TRUE(alive.Send(ClientFrame(1, true, "a")));
    ASSERT_TRUE(alive.ReadFrame(payload, first));
    platform::AdvanceClockForTest(1);
    // Thirty seconds without a frame: a ping to the quiet one only.
    ASSERT_TRUE(quiet.ReadFrame(payload, first));
    EXPECT_EQ(first, 0x89u);
    EXPECT_EQ(payload, "");
    // The alive one answers its own ping in time; the quiet one stays quiet and is closed.
    platform::AdvanceClockForTest(WebSocket::KEEPALIVE_MS - 1);
    ASSERT_TRUE(alive.ReadFrame(payload, first));
    EXPECT_EQ(first, 0x89u);
    ASSERT_TRUE(alive.Send(ClientFrame(1, true, "b")));
    ASSERT_TRUE(alive.ReadFrame(payload, first));
    EXPECT_EQ(payload, "b");
    platform::AdvanceClockForTest(1);
    bool closed = false;
    EXPECT_EQ(quiet.ReadToEnd(&closed), "");
    EXPECT_TRUE(closed);
    ASSERT_TRUE(session.WaitClosed(1));
    platform::AdvanceClockForTest(WebSocket::KEEPALIVE_MS - 2);
    ASSERT_TRUE(alive.Send(ClientFrame(1, true, "c")));
    ASSERT_TRUE(alive.ReadFrame(payload, first));
    EXPECT_EQ(payload, "c");
}

TEST_F(WebSocketServer, APeerThatStopsReadingDoesNotHoldTheWriter) {
    server.SetSendTimeoutForTest(300);
    session.mode = RecordingSession::REPLY;
    int port = Start();
    RawClient c(port);
    ASSERT_TRUE(Upgraded(c));
    // Each request is answered with a megabyte that the peer never reads.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(c.Send(ClientFrame(1, true, "big 1000000")));
    EXPECT_TRUE(session.WaitClosed(1, 20000)) << "the writer is still held";
}

TEST_F(WebSocketServer, ManyConnectionsReadAndWrittenAtOnce) {
    constexpr int kClients = 16, kMessages = 50, kPushes = 50;
    int port = Start(kClients);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawClient>(port, 10000));
        ASSERT_TRUE(Upgraded(*clients.back()));
    }
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(session.m);  // the connection threads count under it
        return session.admitted == kClients;
    }));
    std::vector<WebSocket*> connections;
    {
        MutexLock lock(server.mutex);
        connections.assign(server.clients.begin(), server.clients.end());
    }
    // Echoes from the connection threads while another thread pushes to every connection.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            RawClient& c = *clients[static_cast<std::size_t>(i)];
            for (int m = 0; m < kMessages; ++m)
                c.Send(ClientFrame(1, true, "echo " + std::to_string(m)));
            int echoes = 0, pushes = 0;
            std::string payload;
            unsigned first = 0;
            while (echoes + pushes < kMessages + kPushes && c.ReadFrame(payload, first)) {
                if (first != 0x81) break;
                if (payload.rfind("echo ", 0) == 0)
                    ++echoes;
                else if (payload.rfind("push ", 0) == 0)
                    ++pushes;
                else
                    break;
            }
            if (echoes == kMessages && pushes == kPushes) ++good;
        });
    }
    std::thread pusher([&] {
        for (int p = 0; p < kPushes; ++p)
            for (WebSocket* w : connections) {
                std::string text = "push " + std::to_string(p);
                w->SendTextMessage(text.data(), static_cast<unsigned>(text.size()), 0x81);
            }
    });
    pusher.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, kClients);
    for (auto& c : clients) c->Send(ClientFrame(8, true, ""));
    EXPECT_TRUE(session.WaitClosed(kClients));
}

namespace {

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(WebSocketServer, LogLinesOfConnectionsAndOfClose) {
    net_test::LogCapture& log = Capture();
    WebSocket never;
    never.Close();  // logs nothing
    int port = Start();
    {
        RawClient c(port);
        ASSERT_TRUE(
            c.Send(UpgradeRequest() + ClientFrame(1, true, "hi") + ClientFrame(8, true, "")));
        c.ReadToEnd();
    }
    {
        RawClient c(port);  // leaves between frames without a close frame
        ASSERT_TRUE(c.Send(UpgradeRequest()));
        c.ShutdownWrite();
        c.ReadToEnd();
    }
    ASSERT_TRUE(session.WaitClosed(2));
    RawClient open(port);
    ASSERT_TRUE(Upgraded(open));
    server.Close();
    std::string text = log.Text();
    for (const char* line :
         {"クライアントスレッド開始:1", "クライアントスレッド終了:0",
          "メッセージ受信(OnTextMessage):メッセージ=[hi] データ長=[2] フレーム区分=[1081]",
          "CLOSE要求への応答を送信します。", "ソケットがクローズされました(ソケット:",
          "接続中のクライアントをクローズします。", "接続中のクライアントをクローズしました。",
          "全てのクライアント処理スレッドの終了を待っています。"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(Count(text, "全てのクライアント処理スレッドの終了を待っています。"), 1u);
    // The final line comes after every connection thread has ended.
    std::size_t last = text.rfind("全てのクライアント処理スレッドが終了しました。");
    ASSERT_NE(last, std::string::npos);
    EXPECT_GT(last, text.rfind("クライアントスレッド終了:0"));
    EXPECT_GT(last, text.rfind("Accept 完了"));
}

TEST_F(WebSocketServer, AcceptFailingForWantOfDescriptorsDoesNotSpin) {
    net_test::LogCapture& log = Capture();
    int port = Start();
    RawClient warm(port);
    ASSERT_TRUE(Upgraded(warm));
    // The log file is opened by its first line; opened while no descriptor is free, it would
    // stay shut for the rest of the run.
    const std::string logFile = log.dir() + "/capture.log";
    ASSERT_TRUE(Eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(logFile, ec) > 0 && !ec;
    }));
    // A client socket made while descriptors are still free, connected once none is left.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int highest = fd;
    for (int i = 0; i < 4096; ++i)
        if (fcntl(i, F_GETFD) != -1) highest = i;
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fill;  // take the free numbers below the limit too
    for (int f; (f = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fill.push_back(f);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (int f : fill) ::close(f);
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(connected);
    // Once descriptors are back the waiting connection is served.
    std::string up = UpgradeRequest();
    ASSERT_EQ(::send(fd, up.data(), up.size(), MSG_NOSIGNAL), static_cast<ssize_t>(up.size()));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    char buf[12] = {};
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 12);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 101");
    ::close(fd);
    server.Close();
    // About ten failed turns in that second, not thousands.
    std::size_t turns = Count(log.Text(), "Accept 開始");
    EXPECT_LT(turns, 40u);
    EXPECT_GT(turns, 3u);
}
