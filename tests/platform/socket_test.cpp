/*
 * Tests the platform socket layer, which hands out its own SOCKET handles over system sockets and
 * reports failures as WSA-style codes kept per thread. Helpers build loopback listeners, connected
 * Pairs and bound UDP sockets, and SocketLayer checks after each test that the count of open
 * handles is back where it started. The cases cover refusing zero, unknown and closed handles,
 * handle values that differ even when the descriptor is reused, and a close from another thread
 * waking blocked calls with WSAEINTR. They also cover SocketHold keeping a descriptor open,
 * timeouts, datagram sizes, resolver codes and calls interrupted by signals. blocked_call lets a
 * test wait until a thread sleeps in a given system call before it acts.
 */
#include "platform/net/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fakes/BlockedCall.h"
#include "fakes/RefusingPort.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// The port is stored in network byte order; port 0 lets the system choose one at bind.
sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Reads back the bound port, which is how tests learn the port the system chose for port 0.
int PortOf(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    EXPECT_EQ(platform::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return ntohs(a.sin_port);
}

// A listening TCP socket on 127.0.0.1, port chosen by the system.
SOCKET Listener(int backlog = 16) {
    SOCKET s = platform::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(platform::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(platform::listen(s, backlog), 0);
    return s;
}

// timeoutMs goes to the layer's connect as its limit; on failure the message shows the thread's
// last error.
SOCKET ConnectTo(int port, int timeoutMs = 5000) {
    SOCKET s = platform::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    sockaddr_in a = Loopback(port);
    EXPECT_EQ(platform::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a, timeoutMs), 0)
        << platform::WSAGetLastError();
    return s;
}

SOCKET UdpBound() {
    SOCKET s = platform::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(platform::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
}

// Connect finishes against the listen backlog before accept runs, so one thread can build both
// ends in this order.
struct Pair {
    SOCKET listener = 0, client = 0, server = 0;
    Pair() {
        listener = Listener();
        client = ConnectTo(PortOf(listener));
        server = platform::accept(listener, nullptr, nullptr);
        EXPECT_NE(server, INVALID_SOCKET);
    }
    // A field set to 0 after an early close makes its close here a refused call on handle 0, not a
    // second close of a live handle.
    ~Pair() {
        platform::closesocket(listener);
        platform::closesocket(client);
        platform::closesocket(server);
    }
};

class SocketLayer : public ::testing::Test {
protected:
    // The handle count is taken after WSAStartup, so TearDown can find any handle the test left
    // open.
    void SetUp() override {
        platform::WSAStartup();
        before_ = platform::OpenSocketCountForTest();
    }
    void TearDown() override {
        EXPECT_EQ(platform::OpenSocketCountForTest(), before_) << "handles left open";
    }
    std::size_t before_ = 0;
};

}  // namespace

TEST_F(SocketLayer, StreamRoundTripOverLoopback) {
    Pair p;
    const char msg[] = "hello";
    EXPECT_EQ(platform::send(p.client, msg, 5, 0), 5);
    char buf[16] = {};
    EXPECT_EQ(platform::recv(p.server, buf, sizeof buf, 0), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(platform::send(p.server, "ok", 2, 0), 2);
    EXPECT_EQ(platform::recv(p.client, buf, sizeof buf, 0), 2);
    // Closing the client makes the server's recv see end of stream, and zeroing the field keeps
    // Pair from closing it again.
    platform::closesocket(p.client);
    p.client = 0;
    EXPECT_EQ(platform::recv(p.server, buf, sizeof buf, 0), 0)
        << "orderly end of stream from the peer";
}

TEST_F(SocketLayer, HandleZeroAndUnknownHandlesAreRefusedWithoutTouchingDescriptors) {
    // The flags of descriptor 0 are recorded to show later that handle 0 never acts on standard
    // input.
    const int stdinFlags = ::fcntl(0, F_GETFD);
    Pair p;
    // An offset far past any handle this test made gives one the layer never issued.
    const SOCKET unknown = p.server + 1000000;
    for (SOCKET s : {SOCKET(0), unknown, INVALID_SOCKET}) {
        char buf[4];
        sockaddr_in a = Loopback(1);
        int len = sizeof a;
        // Each handle-taking call must return -1 and set WSAENOTSOCK; the error is cleared first
        // so a stale value cannot pass.
        std::vector<std::pair<const char*, std::function<long long()>>> calls = {
            {"closesocket", [&] { return platform::closesocket(s); }},
            {"shutdown", [&] { return platform::shutdown(s, SD_BOTH); }},
            {"recv", [&] { return platform::recv(s, buf, 4, 0); }},
            {"send", [&] { return platform::send(s, buf, 4, 0); }},
            {"recvfrom", [&] { return platform::recvfrom(s, buf, 4, 0, nullptr, nullptr); }},
            {"sendto",
             [&] {
                 return platform::sendto(s, buf, 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
             }},
            {"connect",
             [&] { return platform::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a); }},
            {"bind", [&] { return platform::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a); }},
            {"listen", [&] { return platform::listen(s, 1); }},
            {"getsockname",
             [&] { return platform::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len); }},
            {"getpeername",
             [&] { return platform::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len); }},
            {"NativeFd", [&] { return platform::NativeFd(s); }},
            {"WaitSocket", [&] { return platform::WaitSocket(s, POLLIN, 0); }},
        };
        for (auto& [name, call] : calls) {
            platform::WSASetLastError(0);
            EXPECT_EQ(call(), -1) << name << " on " << s;
            EXPECT_EQ(platform::WSAGetLastError(), WSAENOTSOCK) << name << " on " << s;
        }
        platform::WSASetLastError(0);
        // accept reports failure as INVALID_SOCKET rather than -1, so it is checked apart from the
        // table.
        EXPECT_EQ(platform::accept(s, nullptr, nullptr), INVALID_SOCKET);
        EXPECT_EQ(platform::WSAGetLastError(), WSAENOTSOCK);
    }
    EXPECT_EQ(::fcntl(0, F_GETFD), stdinFlags) << "descriptor 0 must stay as it was";
}

TEST_F(SocketLayer, ClosedHandleNeverReachesANewerConnectionOnTheSameDescriptor) {
    SOCKET listener = Listener();
    const int port = PortOf(listener);
    SOCKET old = ConnectTo(port);
    SOCKET oldServer = platform::accept(listener, nullptr, nullptr);
    // The descriptor number is noted before closing, so the fresh connection can be shown to get
    // the same one.
    const int oldFd = platform::NativeFd(old);
    ASSERT_EQ(platform::closesocket(old), 0);
    platform::closesocket(oldServer);

    SOCKET fresh = ConnectTo(port);
    SOCKET freshServer = platform::accept(listener, nullptr, nullptr);
    ASSERT_NE(fresh, old);
    // The system hands out the lowest free number again; the handle does not follow it.
    EXPECT_EQ(platform::NativeFd(fresh), oldFd);
    // The old handle stays refused although its descriptor now belongs to fresh, so the stale send
    // cannot land on the new connection.
    EXPECT_EQ(platform::send(old, "stale", 5, 0), -1);
    EXPECT_EQ(platform::WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(platform::closesocket(old), -1);
    EXPECT_EQ(platform::send(fresh, "new", 3, 0), 3);
    char buf[16] = {};
    EXPECT_EQ(platform::recv(freshServer, buf, sizeof buf, 0), 3);
    EXPECT_STREQ(buf, "new");
    platform::closesocket(fresh);
    platform::closesocket(freshServer);
    platform::closesocket(listener);
}

TEST_F(SocketLayer, HandlesAreNeverReused) {
    std::vector<SOCKET> seen;
    // Each socket is closed before the next is made, so the system may give back the same
    // descriptor each time; the 50 handle values must still all differ and none be 0.
    for (int i = 0; i < 50; ++i) {
        SOCKET s = platform::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_NE(s, INVALID_SOCKET);
        ASSERT_NE(s, 0u);
        for (SOCKET o : seen) ASSERT_NE(o, s);
        seen.push_back(s);
        platform::closesocket(s);
    }
}

// Each case blocks one call on another thread and closes the handle from this one.
struct WakeCase {
    const char* name;
    std::function<SOCKET()> make;              // the socket the call blocks on
    std::function<long long(SOCKET)> blocked;  // the blocking call; -1 expected
    long call;                                 // the system call it sleeps in
};

TEST_F(SocketLayer, CloseFromAnotherThreadWakesBlockedCallsWithFailure) {
    SOCKET peerListener = Listener();
    SOCKET peerServer = 0;
    std::vector<WakeCase> cases = {
        {"accept", [] { return Listener(); },
         [](SOCKET s) {
             return platform::accept(s, nullptr, nullptr) == INVALID_SOCKET ? -1LL : 1LL;
         },
         blocked_call::kAccept},
        {"recv",
         [&] {
             SOCKET c = ConnectTo(PortOf(peerListener));
             peerServer = platform::accept(peerListener, nullptr, nullptr);
             return c;
         },
         [](SOCKET s) {
             char b[8];
             return (long long)platform::recv(s, b, sizeof b, 0);
         },
         blocked_call::kReceive},
        {"recvfrom", [] { return UdpBound(); },
         [](SOCKET s) {
             char b[8];
             sockaddr_in from{};
             int len = sizeof from;
             return (long long)platform::recvfrom(s, b, sizeof b, 0,
                                                  reinterpret_cast<sockaddr*>(&from), &len);
         },
         blocked_call::kReceive},
        {"WaitSocket", [] { return UdpBound(); },
         [](SOCKET s) { return (long long)platform::WaitSocket(s, POLLIN, -1); },
         blocked_call::kPoll},
    };
    for (auto& c : cases) {
        SOCKET s = c.make();
        std::promise<std::pair<long long, int>> done;
        auto result = done.get_future();
        blocked_call::ThreadId caller;
        // The thread publishes its id first, so WaitUntilSleepingIn can watch that thread's system
        // call.
        std::thread t([&] {
            caller.Publish();
            long long r = c.blocked(s);
            done.set_value({r, platform::WSAGetLastError()});
        });
        // Closed before the call starts, the call would fail with WSAENOTSOCK instead.
        ASSERT_TRUE(blocked_call::WaitUntilSleepingIn(caller, c.call))
            << c.name << " never blocked";
        // The extra 150 ms shows the call stays blocked on its own before the close.
        ASSERT_EQ(result.wait_for(150ms), std::future_status::timeout)
            << c.name << " returned early";
        ASSERT_EQ(platform::closesocket(s), 0);
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << c.name << " stayed blocked";
        auto [r, err] = result.get();
        EXPECT_EQ(r, -1) << c.name;
        // A call woken by a close fails with WSAEINTR, not the WSAENOTSOCK a closed handle gives a
        // new call.
        EXPECT_EQ(err, WSAEINTR) << c.name;
        t.join();
        if (peerServer) {
            platform::closesocket(peerServer);
            peerServer = 0;
        }
    }
    platform::closesocket(peerListener);
}

TEST_F(SocketLayer, DescriptorStaysOpenWhileHeldAndClosesWithTheLastHolder) {
    SOCKET s = UdpBound();
    int fd = -1;
    {
        // While the hold lives, closesocket removes the handle but leaves the descriptor open; the
        // descriptor closes when the last holder ends.
        SocketHold hold(s);
        ASSERT_TRUE(hold.valid());
        fd = hold.fd();
        ASSERT_EQ(platform::closesocket(s), 0);
        EXPECT_TRUE(hold.closed());
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "closed under a holder";
        EXPECT_EQ(platform::NativeFd(s), -1) << "the handle itself is gone at once";
    }
    // Leaving the block drops the last holder, so the descriptor number no longer names an open
    // file.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(SocketLayer, DescriptorsAreCloseOnExec) {
    Pair p;
    SOCKET u = UdpBound();
    for (SOCKET s : {p.listener, p.client, p.server, u}) {
        int fd = platform::NativeFd(s);
        ASSERT_GE(fd, 0);
        // With FD_CLOEXEC set, the system closes these descriptors in any program started by exec.
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << s;
    }
    platform::closesocket(u);
}

TEST_F(SocketLayer, WritingToAResetPeerFailsWithoutSignal) {
    struct sigaction sa {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
    // SIGPIPE must already be ignored in this process, so writing to a reset peer returns an error
    // instead of ending the process.
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    Pair p;
    // Linger on with a zero time makes close send a reset instead of an orderly end.
    linger l{1, 0};
    ASSERT_EQ(platform::setsockopt(p.server, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    platform::closesocket(p.server);
    p.server = 0;
    std::vector<char> block(64 * 1024, 'x');
    int r = 0;
    // The first sends may still be taken into the buffer, so up to 50 blocks of 64 KiB are tried
    // until one fails.
    for (int i = 0; i < 50 && r >= 0; ++i)
        r = platform::send(p.client, block.data(), int(block.size()), 0);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(platform::WSAGetLastError(), WSAECONNRESET);
}

TEST_F(SocketLayer, BlockingSendIsWhole) {
    Pair p;
    int small = 4096;
    // A 4096-byte send buffer forces the 1 MiB send out in many pieces, so one return of total
    // shows that a blocking send writes everything.
    ASSERT_EQ(platform::setsockopt(p.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const int total = 1024 * 1024;
    std::vector<char> data(total);
    // A pattern that varies with the index lets got == data catch lost or reordered bytes, not
    // just a short count.
    for (int i = 0; i < total; ++i) data[i] = char(i * 31 + 7);
    std::vector<char> got;
    std::thread reader([&] {
        char buf[1000];
        while (int(got.size()) < total) {
            int n = platform::recv(p.server, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    EXPECT_EQ(platform::send(p.client, data.data(), total, 0), total);
    reader.join();
    EXPECT_TRUE(got == data);
}

TEST_F(SocketLayer, DatagramLongerThanTheBufferIsAFailureNotACut) {
    SOCKET rx = UdpBound();
    SOCKET tx = UdpBound();
    sockaddr_in to = Loopback(PortOf(rx));
    // Three datagrams are queued in order: 2000 bytes do not fit the 1200-byte buffer and fail
    // with WSAEMSGSIZE, 1200 bytes fit exactly, and the empty one returns 0.
    std::string big(2000, 'b');
    ASSERT_EQ(platform::sendto(tx, big.data(), int(big.size()), 0, reinterpret_cast<sockaddr*>(&to),
                               sizeof to),
              2000);
    ASSERT_EQ(
        platform::sendto(tx, big.data(), 1200, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        1200);
    ASSERT_EQ(platform::sendto(tx, nullptr, 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    char buf[1200];
    sockaddr_in from{};
    int len = sizeof from;
    EXPECT_EQ(platform::recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len),
              -1);
    EXPECT_EQ(platform::WSAGetLastError(), WSAEMSGSIZE);
    EXPECT_EQ(platform::recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len),
              1200)
        << "a datagram that fits exactly";
    // The datagram that fits also reports its sender's port in from.
    EXPECT_EQ(ntohs(from.sin_port), PortOf(tx));
    EXPECT_EQ(platform::recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len),
              0)
        << "an empty datagram is 0";
    platform::closesocket(rx);
    platform::closesocket(tx);
}

TEST_F(SocketLayer, SendToTheZeroAddressFails) {
    SOCKET tx = UdpBound();
    sockaddr_in zero{};
    zero.sin_family = AF_INET;
    // A destination with the family set and every other field zero is refused with WSAEINVAL.
    EXPECT_EQ(platform::sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&zero), sizeof zero), -1);
    EXPECT_EQ(platform::WSAGetLastError(), WSAEINVAL);
    platform::closesocket(tx);
}

TEST_F(SocketLayer, ExpiredReadAndWriteLimitsAreTimeOuts) {
    Pair p;
    // The limit is passed as a 32-bit millisecond count, and getsockopt returns it in the same
    // form.
    std::uint32_t ms = 100;
    ASSERT_EQ(platform::setsockopt(p.client, SOL_SOCKET, SO_RCVTIMEO, &ms, sizeof ms), 0);
    std::uint32_t back = 0;
    int len = sizeof back;
    ASSERT_EQ(platform::getsockopt(p.client, SOL_SOCKET, SO_RCVTIMEO, &back, &len), 0);
    EXPECT_EQ(back, 100u);
    char buf[8];
    // Nothing was sent, so recv waits out the 100 ms and fails with WSAETIMEDOUT.
    EXPECT_EQ(platform::recv(p.client, buf, sizeof buf, 0), -1);
    EXPECT_EQ(platform::WSAGetLastError(), WSAETIMEDOUT);

    ASSERT_EQ(platform::setsockopt(p.client, SOL_SOCKET, SO_SNDTIMEO, &ms, sizeof ms), 0);
    // The server never reads, so 1 MiB blocks fill the buffers of both ends and a send at last
    // runs out the 100 ms limit.
    std::vector<char> block(1 << 20, 'w');
    int r = 0;
    for (int i = 0; i < 100 && r >= 0; ++i)
        r = platform::send(p.client, block.data(), int(block.size()), 0);
    EXPECT_EQ(r, -1) << "the peer never reads";
    EXPECT_EQ(platform::WSAGetLastError(), WSAETIMEDOUT);
}

TEST_F(SocketLayer, NonBlockingCallsReportWouldBlock) {
    Pair p;
    ASSERT_EQ(platform::SetNonBlocking(p.client, true), 0);
    char buf[8];
    EXPECT_EQ(platform::recv(p.client, buf, sizeof buf, 0), -1);
    EXPECT_EQ(platform::WSAGetLastError(), WSAEWOULDBLOCK);
    // With nothing to read, WaitSocket returns 0 after 50 ms; once the server sends, it returns a
    // mask with POLLIN.
    EXPECT_EQ(platform::WaitSocket(p.client, POLLIN, 50), 0);
    EXPECT_EQ(platform::send(p.server, "z", 1, 0), 1);
    EXPECT_GT(platform::WaitSocket(p.client, POLLIN, 5000) & POLLIN, 0);
    EXPECT_EQ(platform::recv(p.client, buf, sizeof buf, 0), 1);
}

TEST_F(SocketLayer, ConnectToAClosedPortIsRefused) {
    RefusingPort closed;
    ASSERT_NE(closed.Port(), 0);
    const int port = closed.Port();
    SOCKET s = platform::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    // With a 2000 ms limit, a refused port still fails with WSAECONNREFUSED.
    EXPECT_EQ(platform::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a, 2000), -1);
    EXPECT_EQ(platform::WSAGetLastError(), WSAECONNREFUSED);
    platform::closesocket(s);
}

TEST_F(SocketLayer, ConnectWithALimitTimesOutAgainstAFullBacklog) {
    // A listener that never accepts: once its queue is full, further handshakes get no answer.
    SOCKET l = Listener(0);
    const int port = PortOf(l);
    std::vector<SOCKET> fillers;
    bool timedOut = false;
    // Up to 16 connects are tried; earlier ones may still succeed, and the first to fail must fail
    // with WSAETIMEDOUT in under 3 s.
    for (int i = 0; i < 16 && !timedOut; ++i) {
        SOCKET s = platform::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(port);
        auto start = std::chrono::steady_clock::now();
        int r = platform::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a, 200);
        if (r != 0) {
            EXPECT_EQ(platform::WSAGetLastError(), WSAETIMEDOUT);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
            timedOut = true;
        }
        // Every socket, failed or not, is kept and closed at the end so the handle count balances.
        fillers.push_back(s);
    }
    EXPECT_TRUE(timedOut);
    for (SOCKET s : fillers) platform::closesocket(s);
    platform::closesocket(l);
}

TEST_F(SocketLayer, CloseWakesABoundedConnect) {
    SOCKET l = Listener(0);
    const int port = PortOf(l);
    std::vector<SOCKET> fillers;
    // Four connects of at most 200 ms each go to the listener that never accepts, so that the next
    // connect stays waiting.
    for (int i = 0; i < 4; ++i) {
        SOCKET s = platform::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(port);
        platform::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a, 200);
        fillers.push_back(s);
    }
    SOCKET s = platform::socket(AF_INET, SOCK_STREAM, 0);
    std::promise<std::pair<int, int>> done;
    auto result = done.get_future();
    blocked_call::ThreadId caller;
    std::thread t([&] {
        caller.Publish();
        sockaddr_in a = Loopback(port);
        int r = platform::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a, 20000);
        done.set_value({r, platform::WSAGetLastError()});
    });
    // A connect with a limit waits in poll, which is the call WaitUntilSleepingIn looks for.
    ASSERT_TRUE(blocked_call::WaitUntilSleepingIn(caller, blocked_call::kPoll))
        << "connect never blocked";
    ASSERT_EQ(result.wait_for(200ms), std::future_status::timeout);
    platform::closesocket(s);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    auto [r, err] = result.get();
    EXPECT_EQ(r, -1);
    // Closing from this thread ends the 20 s connect early with WSAEINTR.
    EXPECT_EQ(err, WSAEINTR);
    t.join();
    for (SOCKET f : fillers) platform::closesocket(f);
    platform::closesocket(l);
}

TEST_F(SocketLayer, ResolverFailuresUseThePlatformCodes) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // res starts as a non-null dummy, so the test can show that a failed lookup sets it to
    // nullptr.
    addrinfo* res = reinterpret_cast<addrinfo*>(1);
    EXPECT_EQ(platform::getaddrinfo("bad host", nullptr, &hints, &res), WSAHOST_NOT_FOUND);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(platform::WSAGetLastError(), WSAHOST_NOT_FOUND);
    ASSERT_EQ(platform::getaddrinfo("127.0.0.1", nullptr, &hints, &res), 0);
    ASSERT_NE(res, nullptr);
    platform::freeaddrinfo(res);
    // freeaddrinfo accepts nullptr.
    platform::freeaddrinfo(nullptr);
}

TEST_F(SocketLayer, LastErrorIsPerThread) {
    platform::WSASetLastError(1234);
    // A new thread starts with last error 0, and its own WSAENOTSOCK does not reach this thread's
    // 1234.
    std::thread([] {
        EXPECT_EQ(platform::WSAGetLastError(), 0);
        platform::closesocket(0);
        EXPECT_EQ(platform::WSAGetLastError(), WSAENOTSOCK);
    }).join();
    EXPECT_EQ(platform::WSAGetLastError(), 1234);
}

// Many threads open, use and close connections while others close handles they hold copies of:
// no payload ever arrives on the wrong connection, and nothing is left open.
TEST_F(SocketLayer, ManyConnectionsFromManyThreads) {
    SOCKET l = Listener(SOMAXCONN);
    const int port = PortOf(l);
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        std::vector<std::thread> echo;
        for (;;) {
            // The acceptor stops once accept fails, which closing l at the end brings about, and
            // then joins its echo threads.
            SOCKET s = platform::accept(l, nullptr, nullptr);
            if (s == INVALID_SOCKET) break;
            echo.emplace_back([s] {
                char buf[256];
                int n;
                // Each echo thread returns what it receives until the peer closes or a call fails.
                while ((n = platform::recv(s, buf, sizeof buf, 0)) > 0)
                    platform::send(s, buf, n, 0);
                platform::closesocket(s);
            });
        }
        for (auto& t : echo) t.join();
    });
    std::atomic<SOCKET> lastClosed{0};
    std::atomic<int> mismatches{0}, done{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i) {
                SOCKET s = ConnectTo(port);
                // The tag is unique to each worker and round, so an echo that differs from it
                // means another connection's bytes arrived here.
                std::string tag = std::to_string(w) + ":" + std::to_string(i) + ";";
                // A handle closed by another worker must not reach this connection.
                SOCKET stale = lastClosed.load();
                // The last handle any worker closed must lead nowhere; if it reached a live
                // connection, "STALE" would spoil that connection's echo.
                if (stale) platform::send(stale, "STALE", 5, 0);
                platform::send(s, tag.data(), int(tag.size()), 0);
                std::string back;
                char buf[64];
                while (back.size() < tag.size()) {
                    int n = platform::recv(s, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    back.append(buf, n);
                }
                if (back != tag) ++mismatches;
                platform::closesocket(s);
                // Stored only after the close, so a worker that loads it always holds a closed
                // handle.
                lastClosed = s;
            }
            ++done;
        });
    }
    for (auto& t : workers) t.join();
    stop = true;
    platform::closesocket(l);
    acceptor.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(done.load(), 8);
}

// A signal that interrupts a blocked call (handler without SA_RESTART) is not a failure.
TEST_F(SocketLayer, InterruptedCallsKeepWaiting) {
    struct sigaction sa {
    }, old{};
    // The handler does nothing and has no SA_RESTART, so each signal breaks the blocked system
    // call with EINTR.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

    Pair p;
    SOCKET rx = UdpBound();
    SOCKET tx = UdpBound();
    struct Case {
        const char* name;
        std::function<long long()> blocked;
        std::function<void()> release;
        long long expected;
    };
    SOCKET l = Listener();
    SOCKET late = 0;
    std::vector<Case> cases = {
        {"recv",
         [&] {
             char b[8];
             return (long long)platform::recv(p.server, b, sizeof b, 0);
         },
         [&] { platform::send(p.client, "abc", 3, 0); }, 3},
        {"recvfrom",
         [&] {
             char b[8];
             return (long long)platform::recvfrom(rx, b, sizeof b, 0, nullptr, nullptr);
         },
         [&] {
             sockaddr_in to = Loopback(PortOf(rx));
             platform::sendto(tx, "abcd", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
         },
         4},
        {"accept",
         [&] {
             SOCKET s = platform::accept(l, nullptr, nullptr);
             if (s == INVALID_SOCKET) return -1LL;
             platform::closesocket(s);
             return 1LL;
         },
         [&] { late = ConnectTo(PortOf(l)); }, 1},
        {"WaitSocket",
         [&] { return (long long)(platform::WaitSocket(p.client, POLLIN, 10000) > 0); },
         [&] { platform::send(p.server, "w", 1, 0); }, 1},
    };
    for (auto& c : cases) {
        std::promise<long long> done;
        auto result = done.get_future();
        std::thread t([&] { done.set_value(c.blocked()); });
        // Five SIGUSR1 signals go to the blocked thread, 20 ms apart.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(20ms);
            ::pthread_kill(t.native_handle(), SIGUSR1);
        }
        // After the signals the call must still be waiting.
        ASSERT_EQ(result.wait_for(50ms), std::future_status::timeout)
            << c.name << " gave up on a signal";
        // release gives the call what it waits for, so it returns its normal result.
        c.release();
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << c.name;
        EXPECT_EQ(result.get(), c.expected) << c.name;
        t.join();
    }
    // late was made by the accept case's release and is closed here with the rest.
    platform::closesocket(late);
    platform::closesocket(l);
    platform::closesocket(rx);
    platform::closesocket(tx);
    ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(SocketAddress, DottedDecimalWithoutLeadingZerosOrPort) {
    struct Row {
        std::uint32_t host;  // host byte order
        const char* dotted;
    } rows[] = {
        {0x00000000, "0.0.0.0"},     {0x7F000001, "127.0.0.1"},       {0xC0A80A05, "192.168.10.5"},
        {0x0A141E28, "10.20.30.40"}, {0xFFFFFFFF, "255.255.255.255"}, {0x01000080, "1.0.0.128"},
    };
    for (const Row& r : rows) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(65535);
        a.sin_addr.s_addr = htonl(r.host);
        // The port set to 65535 must not appear, and no part has leading zeros: 0x01000080 gives
        // 1.0.0.128.
        EXPECT_EQ(DottedAddress(a), r.dotted);
    }
}
