/*
 * Exercises Socket over real loopback connections: opening, listening, accepting, reading and
 * writing, addresses, socket options, time limits, closing and handing a handle over. Connection
 * builds the connected trio of listener, client and accepted server that most tests start from.
 * HeldResolver installs a lookup hook that parks every resolver call until it is released, so
 * tests can watch waits that the resolver never ends. LogCapture collects log output so tests can
 * look for specific lines and error codes. SetUp calls platform::WSAStartup before each test.
 */
#include "net/Socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Logger.h"
#include "fakes/BlockedCall.h"
#include "fakes/RefusingPort.h"
#include "net/ConnectionCut.h"
#include "net/log_capture.h"
#include "platform/system/clock.h"

using namespace std::chrono_literals;
using net_test::LogCapture;
using platform::SOCKET;

namespace {

// Port number in host order; for a listener bound to port 0 this is the port the system chose.
int Port(const sockaddr_in& a) { return ntohs(a.sin_port); }
// Prints the four bytes of sin_addr in memory order, which is network order, so loopback reads
// 127.0.0.1.
std::string Dotted(const sockaddr_in& a) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&a.sin_addr);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// A port on 127.0.0.1 that nothing listens on.
struct Connection {
    Socket listener;
    Socket client;
    // Owns the socket returned by Accept, or stays null if accepting failed.
    std::unique_ptr<Socket> server;
    // Listens on a system-chosen loopback port, connects the client to it and accepts once, so
    // server is the far end of client. Failures here are only EXPECTs, so tests that use server
    // assert it is non-null first.
    Connection() {
        EXPECT_TRUE(listener.Listen(0, "127.0.0.1", 16));
        EXPECT_TRUE(client.Open("127.0.0.1", Port(listener.GetAddress())));
        server.reset(listener.Accept());
        EXPECT_NE(server, nullptr);
    }
};

// The system resolver held back until the test lets it answer, as one that does not answer.
class HeldResolver {
public:
    HeldResolver() {
        // Captures State by copy, so a resolver thread still parked here after the HeldResolver is
        // gone keeps the mutex and flag alive. Each call counts itself, wakes WaitForCalls, then
        // sleeps until Release sets released.
        Socket::SetLookupHookForTest([s = state_](const char*) {
            std::unique_lock<std::mutex> lock(s->mutex);
            ++s->calls;
            s->changed.notify_all();
            s->changed.wait(lock, [&] { return s->released; });
        });
    }
    // Releases before clearing the hook, so no thread stays parked; threads already inside the
    // hook finish on their own State copy.
    ~HeldResolver() {
        Release();
        Socket::SetLookupHookForTest({});
    }
    // True once at least n lookups have entered the hook; false if that takes more than 10
    // seconds.
    bool WaitForCalls(int n) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, 10s, [&] { return state_->calls >= n; });
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->calls;
    }
    // Wakes every parked lookup, and any later lookups pass straight through because the predicate
    // stays true.
    void Release() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    // Shared with the resolver threads, which may outlive the test's objects.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int calls = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { platform::WSAStartup(); }
};

}  // namespace

TEST_F(SocketTest, OpenListenAcceptReadWriteOverLoopback) {
    Connection c;
    ASSERT_NE(c.server, nullptr);
    EXPECT_TRUE(c.server->HandShake());
    EXPECT_EQ(c.client.Write("ping", 4), 4);
    char buf[16] = {};
    EXPECT_EQ(c.server->Read(buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "ping");
    EXPECT_EQ(c.server->Write("pong!", 5), 5);
    EXPECT_EQ(c.client.Read(buf, sizeof buf), 5);

    // Open: address is local, peer remote. Accepted: both are the remote end.
    EXPECT_EQ(Port(c.client.GetPeer()), Port(c.listener.GetAddress()));
    EXPECT_EQ(Dotted(c.client.GetAddress()), "127.0.0.1");
    EXPECT_EQ(Port(c.server->GetAddress()), Port(c.client.GetAddress()));
    EXPECT_EQ(Port(c.server->GetPeer()), Port(c.client.GetAddress()));
    EXPECT_EQ(Dotted(c.server->GetPeer()), "127.0.0.1");
    EXPECT_EQ(c.client.GetError(), 0);

    int nodelay = 0;
    int len = sizeof nodelay;
    // Reads TCP_NODELAY straight from the handle, so the check does not rely on Socket's own view
    // of the option; SetNoDelay(false) must then clear it.
    ASSERT_EQ(platform::getsockopt(c.server->GetHandle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len),
              0);
    EXPECT_NE(nodelay, 0) << "accepted connections send small writes at once";
    EXPECT_TRUE(c.server->SetNoDelay(false));
    ASSERT_EQ(platform::getsockopt(c.server->GetHandle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len),
              0);
    EXPECT_EQ(nodelay, 0);
}

TEST_F(SocketTest, ListenWithoutHostBindsAllInterfaces) {
    Socket l;
    // The largest int is accepted as a backlog. A null host binds the wildcard address, and port 0
    // lets the system pick a port.
    ASSERT_TRUE(l.Listen(0, nullptr, 0x7FFFFFFF));
    EXPECT_EQ(l.GetAddress().sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_NE(Port(l.GetAddress()), 0);
    const sockaddr_in zero{};
    // A listener has no peer, so GetPeer stays all zero bytes.
    EXPECT_EQ(std::memcmp(&l.GetPeer(), &zero, sizeof zero), 0);
    Socket c;
    // A name rather than a literal, so this connect goes through the resolver and still reaches
    // the wildcard listener.
    EXPECT_TRUE(c.Open("localhost", Port(l.GetAddress())));
}

TEST_F(SocketTest, PeerCloseReadsZeroWithoutALogLine) {
    LogCapture log;
    Connection c;
    c.client.Close();
    char buf[8];
    EXPECT_EQ(c.server->Read(buf, sizeof buf), 0);
    // An orderly close is a normal end of stream, not an error, so no failure line naming recv may
    // appear.
    EXPECT_EQ(log.Text().find("データ受信(recv)に失敗しました"), std::string::npos);
}

TEST_F(SocketTest, PeerResetReadsFailureWithTheResetCode) {
    Connection c;
    // Linger on with a zero timeout makes Close abort the connection with a reset instead of an
    // orderly shutdown, so the server's read fails instead of returning 0.
    linger l{1, 0};
    ASSERT_EQ(platform::setsockopt(c.client.GetHandle(), SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    c.client.Close();
    char buf[8];
    EXPECT_EQ(c.server->Read(buf, sizeof buf), -1);
    EXPECT_EQ(c.server->GetError(), platform::WSAECONNRESET);
}

// One row of Open failures: the expected error code and a fragment of the log line, or a null line
// to check the connect-failure lines instead.
struct OpenFailure {
    const char* name;
    const char* host;
    int port;  // 0: a closed port on loopback
    int error;
    const char* line;  // expected in the log
};

TEST_F(SocketTest, OpenFailuresKeepTheCodeAndLeaveNoHandle) {
    RefusingPort refusing;
    ASSERT_NE(refusing.Port(), 0);
    // RefusingPort holds a loopback port that refuses connections; the refused row reaches it by
    // giving port 0.
    const int closed = refusing.Port();
    const OpenFailure cases[] = {
        {"unresolvable", "bad host", 80, platform::WSAHOST_NOT_FOUND,
         "アドレスの取得(getaddrinfo)に失敗しました。(ホスト名:bad host エラーコード:11001)"},
        {"refused", "127.0.0.1", 0, platform::WSAECONNREFUSED, nullptr},
        {"port out of range", "127.0.0.1", 65536 + 80, platform::WSAEINVAL,
         ":65616 エラーコード:10022)"},
    };
    for (const auto& f : cases) {
        LogCapture log;
        Socket s;
        // A row port of 0 is replaced by the refusing port. The out-of-range row passes 65616
        // (65536 + 80), which the log shows unchanged with code 10022 rather than wrapped to 80.
        const int port = f.port ? f.port : closed;
        EXPECT_FALSE(s.Open(f.host, port)) << f.name;
        EXPECT_EQ(s.GetError(), f.error) << f.name;
        // A failed Open leaves handle 0 whichever stage failed: lookup, argument check or connect.
        EXPECT_EQ(s.GetHandle(), 0u) << f.name;
        std::string text = log.Text();
        if (f.line) {
            EXPECT_NE(text.find(f.line), std::string::npos) << f.name << "\n" << text;
        } else {
            // For a refused connect the log holds the failure with the socket, the server address
            // with the actual port and code 10061, and a lookup line that maps the literal to
            // itself.
            std::string want = "サーバーへの接続(connect)に失敗しました。(ソケット:";
            EXPECT_NE(text.find(want), std::string::npos) << text;
            want = "サーバーアドレス:127.0.0.1:" + std::to_string(port) + " エラーコード:10061)";
            EXPECT_NE(text.find(want), std::string::npos) << text;
            EXPECT_NE(text.find("IPアドレス取得(127.0.0.1):127.0.0.1"), std::string::npos) << text;
        }
    }
}

// While the resolver does not answer, a cut ends the connection's wait at once and a deadline
// ends it with the time-out code; the name is asked once for both, and its late answer reaches
// the next caller, not the sockets that are gone.
TEST_F(SocketTest, ALookupThatDoesNotAnswerEndsWithTheCutOrTheDeadline) {
    HeldResolver resolver;
    LogCapture log;
    ConnectionCut cut;
    auto cutOne = std::make_unique<Socket>();
    cutOne->SetCut(&cut);
    // Runs on its own thread because Open blocks inside the held lookup; WaitForCalls then
    // confirms that it is parked there.
    auto first = std::async(std::launch::async, [&] { return cutOne->Open("localhost", 9); });
    ASSERT_TRUE(resolver.WaitForCalls(1));
    {
        // A second Open of the same name while the first lookup is held. Its 200 ms deadline ends
        // the wait with WSAETIMEDOUT and no handle.
        Socket timed;
        timed.SetDeadline(platform::SteadyNowMs() + 200);
        EXPECT_FALSE(timed.Open("localhost", 9));
        EXPECT_EQ(timed.GetError(), platform::WSAETIMEDOUT);
        EXPECT_EQ(timed.GetHandle(), 0u);
    }
    // Cutting ends the first socket's wait with WSAEINTR, even though the resolver has still not
    // answered.
    cut.Cut();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << "the cut did not end the wait";
    EXPECT_FALSE(first.get());
    EXPECT_EQ(cutOne->GetError(), platform::WSAEINTR);
    cutOne.reset();
    EXPECT_EQ(resolver.Calls(), 1);
    // The deadline case logs the host name with time-out code 10060.
    EXPECT_NE(log.Text().find("(ホスト名:localhost エラーコード:10060)"), std::string::npos)
        << log.Text();

    resolver.Release();
    sockaddr_in a{};
    // Lookup returns 0 on success and fills the address in place.
    EXPECT_EQ(Socket::Lookup("localhost", a), 0);
    EXPECT_EQ(Dotted(a), "127.0.0.1");
    // An address literal never waits for the resolver.
    EXPECT_EQ(Socket::Lookup("127.0.0.2", a, &cut), 0);
    EXPECT_EQ(Dotted(a), "127.0.0.2");
}

TEST_F(SocketTest, SuccessfulResolutionClearsAnEarlierError) {
    Socket s;
    s.SetTimeouts(2000, 2000);
    EXPECT_FALSE(s.Open("bad host", 80));
    EXPECT_EQ(s.GetError(), platform::WSAHOST_NOT_FOUND);
    Socket l;
    ASSERT_TRUE(l.Listen(0, "127.0.0.1", 4));
    EXPECT_TRUE(s.Open("127.0.0.1", Port(l.GetAddress())));
    // A later successful Open on the same object resets the error to 0 instead of keeping
    // WSAHOST_NOT_FOUND.
    EXPECT_EQ(s.GetError(), 0);
}

TEST_F(SocketTest, CloseTwiceRefusesTheSecondWithoutTouchingDescriptorZero) {
    // Flags of descriptor 0, recorded up front. Had a Close of an empty socket reached handle 0,
    // standard input would be closed and F_GETFD would later return -1 instead of these flags.
    const int stdinFlags = ::fcntl(0, F_GETFD);
    LogCapture log;
    Connection c;
    const int h = int(c.client.GetHandle());
    EXPECT_TRUE(c.client.Close());
    // The second Close fails with WSAENOTSOCK, as does Close on a never-opened socket; the log
    // shows the latter as socket 0 with code 10038.
    EXPECT_FALSE(c.client.Close());
    EXPECT_EQ(c.client.GetError(), platform::WSAENOTSOCK);
    Socket empty;
    EXPECT_FALSE(empty.Close());
    EXPECT_EQ(::fcntl(0, F_GETFD), stdinFlags);
    std::string text = log.Text();
    EXPECT_NE(
        text.find("接続をクローズ(closesocket)しました。(ソケット:" + std::to_string(h) + ")"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("クローズ(closesocket)に失敗しました。(ソケット:0 エラーコード:10038)"),
              std::string::npos)
        << text;
}

TEST_F(SocketTest, CloseFromAnotherThreadEndsABlockedAcceptAndRead) {
    Connection c;
    // Each worker publishes its thread id, so the test can wait until that thread is actually
    // asleep in accept or recv before closing.
    blocked_call::ThreadId acceptor, reader;
    auto accepted = std::async(std::launch::async, [&] {
        acceptor.Publish();
        return c.listener.Accept();
    });
    auto read = std::async(std::launch::async, [&] {
        reader.Publish();
        char buf[8];
        return c.server->Read(buf, sizeof buf);
    });
    // Closed before accept starts, the listener's error would be WSAENOTSOCK instead.
    ASSERT_TRUE(blocked_call::WaitUntilSleepingIn(acceptor, blocked_call::kAccept));
    ASSERT_TRUE(blocked_call::WaitUntilSleepingIn(reader, blocked_call::kReceive));
    // These short waits confirm that both calls are still blocked and did not finish early.
    ASSERT_EQ(accepted.wait_for(150ms), std::future_status::timeout);
    ASSERT_EQ(read.wait_for(10ms), std::future_status::timeout);
    // Closing from this thread wakes both blocked calls: Accept returns null with listener error
    // WSAEINTR, and Read returns -1.
    EXPECT_TRUE(c.listener.Close());
    EXPECT_TRUE(c.server->Close());
    ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(accepted.get(), nullptr);
    EXPECT_EQ(read.get(), -1);
    EXPECT_EQ(c.listener.GetError(), platform::WSAEINTR);
}

TEST_F(SocketTest, AcceptFromTwoThreadsServesEveryConnection) {
    Socket l;
    ASSERT_TRUE(l.Listen(0, "127.0.0.1", 16));
    const int port = Port(l.GetAddress());
    std::vector<std::future<int>> acceptors;
    for (int i = 0; i < 2; ++i) {
        // Both threads call Accept on the same listener until Close makes it return null; each
        // counts the connections whose one byte arrived.
        acceptors.push_back(std::async(std::launch::async, [&] {
            int n = 0;
            // The socket is destroyed at the end of each iteration, which closes the connection;
            // the client's Read of 0 waits for exactly that.
            while (std::unique_ptr<Socket> s{l.Accept()}) {
                char b;
                if (s->Read(&b, 1) == 1) ++n;
            }
            return n;
        }));
    }
    for (int i = 0; i < 10; ++i) {
        Socket c;
        ASSERT_TRUE(c.Open("127.0.0.1", port));
        ASSERT_EQ(c.Write("x", 1), 1);
        char b;
        // Read returns 0 only after an acceptor has read the byte and closed, so all ten
        // connections are served before the listener closes.
        EXPECT_EQ(c.Read(&b, 1), 0) << "served and closed";
    }
    l.Close();
    int served = 0;
    for (auto& a : acceptors) {
        ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
        served += a.get();
    }
    // The threads may split the connections in any way; only the sum is fixed.
    EXPECT_EQ(served, 10);
}

TEST_F(SocketTest, ConnectAndReadLimitsExpireWithTheTimeOutCode) {
    // Read: the server accepts and never writes.
    {
        Connection c;
        // Connect limit 1000 ms, read limit 150 ms. The read must fail well inside 5 s, which
        // shows the 150 ms limit applied and not the 30 s default.
        c.client.SetTimeouts(1000, 150);
        char buf[8];
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.client.Read(buf, sizeof buf), -1);
        EXPECT_EQ(c.client.GetError(), platform::WSAETIMEDOUT);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    // Connect: a listener whose queue is full answers no more handshakes.
    {
        LogCapture log;
        Socket l;
        // Backlog 0 and no Accept, so once the system's queue fills, further handshakes go
        // unanswered and Open runs into its 200 ms connect limit.
        ASSERT_TRUE(l.Listen(0, "127.0.0.1", 0));
        const int port = Port(l.GetAddress());
        std::vector<std::unique_ptr<Socket>> clients;
        bool timedOut = false;
        // At most 16 attempts; stops at the first one that times out.
        for (int i = 0; i < 16 && !timedOut; ++i) {
            auto s = std::make_unique<Socket>();
            s->SetTimeouts(200, 200);
            if (!s->Open("127.0.0.1", port)) {
                EXPECT_EQ(s->GetError(), platform::WSAETIMEDOUT);
                timedOut = true;
            }
            // Keeping every client open keeps the queue full.
            clients.push_back(std::move(s));
        }
        EXPECT_TRUE(timedOut);
        EXPECT_NE(log.Text().find(":" + std::to_string(port) + " エラーコード:10060)"),
                  std::string::npos);
    }
}

TEST_F(SocketTest, ClientDefaultsAndAcceptedConnectionsHaveNoLimit) {
    Socket fresh;
    // A default Socket has a 10 s connect limit and a 30 s read/write limit. The client's handle
    // carries 30000 ms for both receive and send, while an accepted connection has 0, meaning no
    // limit.
    EXPECT_EQ(fresh.ConnectTimeout(), 10000);
    EXPECT_EQ(fresh.IoTimeout(), 30000);
    Connection c;
    std::uint32_t ms = 1;
    int len = sizeof ms;
    ASSERT_EQ(platform::getsockopt(c.client.GetHandle(), SOL_SOCKET, SO_RCVTIMEO, &ms, &len), 0);
    EXPECT_EQ(ms, 30000u);
    ASSERT_EQ(platform::getsockopt(c.client.GetHandle(), SOL_SOCKET, SO_SNDTIMEO, &ms, &len), 0);
    EXPECT_EQ(ms, 30000u);
    ASSERT_EQ(platform::getsockopt(c.server->GetHandle(), SOL_SOCKET, SO_RCVTIMEO, &ms, &len), 0);
    EXPECT_EQ(ms, 0u);

    // Limits gives the connect limit and the I/O limit, in that order.
    Socket later(Socket::Limits{500, 700});
    EXPECT_EQ(later.ConnectTimeout(), 500);
    EXPECT_EQ(later.IoTimeout(), 700);
}

TEST_F(SocketTest, ListenOnABoundPortFailsAndReleasesTheSocket) {
    Socket a;
    ASSERT_TRUE(a.Listen(0, "127.0.0.1", 4));
    // Counting open sockets before and after shows that the failed Listen closed the socket it
    // created.
    const std::size_t open = platform::OpenSocketCountForTest();
    Socket b;
    EXPECT_FALSE(b.Listen(Port(a.GetAddress()), "127.0.0.1", 4));
    EXPECT_EQ(b.GetError(), platform::WSAEADDRINUSE);
    EXPECT_EQ(b.GetHandle(), 0u);
    EXPECT_EQ(platform::OpenSocketCountForTest(), open);
}

TEST_F(SocketTest, DetachHandsTheConnectionOver) {
    Connection c;
    // Detach gives up the handle and leaves 0 behind. The new Socket is built from that handle and
    // the peer address, and owns the connection from then on.
    auto taken = std::make_unique<Socket>(c.client.Detach(), c.client.GetPeer());
    EXPECT_EQ(c.client.GetHandle(), 0u);
    EXPECT_EQ(taken->Write("abc", 3), 3);
    char buf[8];
    EXPECT_EQ(c.server->Read(buf, sizeof buf), 3);
}
