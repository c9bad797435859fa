/*
 * Tests a DataSocket that sends datagrams. The fixture binds two sockets on loopback to ports the
 * system picks and points `tx` at the port of `rx`. The tests cover: the sender's address after a
 * read, empty and oversized datagrams, failed opens that leave the object reusable, log lines
 * written only for failures, `Close` or a failed `SetPeer` ending a blocked `Read`, and two racing
 * `Close` calls of which only one succeeds.
 */
#include "net/DataSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "net/net_test_log_capture.h"

using namespace std::chrono_literals;
using net_test::LogCapture;

namespace {

// `sin_port` is held in network byte order, so `ntohs` gives the number that the tests compare and
// pass to `SetPeer`.
int Port(const sockaddr_in& a) { return ntohs(a.sin_port); }

class DataSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before any socket is opened, because every test opens sockets through this fixture.
        platform::WSAStartup();
        // Port 0 lets the system choose a free port, so runs of the suite in parallel do not
        // collide; the chosen port is read back through `GetAddress`.
        ASSERT_TRUE(rx.Open(0, "127.0.0.1"));
        ASSERT_TRUE(tx.Open(0, "127.0.0.1"));
        ASSERT_TRUE(tx.SetPeer("127.0.0.1", Port(rx.GetAddress())));
    }
    DataSocket rx, tx;
};

}  // namespace

TEST_F(DataSocketTest, DatagramsArriveWithTheSenderInAddress) {
    EXPECT_EQ(tx.Write("audio", 5), 5);
    char buf[64] = {};
    EXPECT_EQ(rx.Read(buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "audio");
    // After `Read`, `GetAddress` holds the sender's address rather than the socket's own, so it
    // now shows the port of `tx`.
    EXPECT_EQ(Port(rx.GetAddress()), Port(tx.GetAddress())) << "address is the sender after Read";

    EXPECT_EQ(tx.Write("", 0), 0);
    EXPECT_EQ(rx.Read(buf, sizeof buf), 0) << "an empty datagram";
}

// A 2000-byte datagram read into a 1200-byte buffer fails with `WSAEMSGSIZE`, yet it is still
// consumed, so the following read returns the 4-byte "next" whole.
TEST_F(DataSocketTest, OversizedDatagramIsAFailure) {
    std::string big(2000, 'a');
    ASSERT_EQ(tx.Write(big.data(), int(big.size())), 2000);
    ASSERT_EQ(tx.Write("next", 4), 4);
    char buf[1200];
    EXPECT_EQ(rx.Read(buf, sizeof buf), -1);
    EXPECT_EQ(rx.GetError(), platform::WSAEMSGSIZE);
    EXPECT_EQ(rx.Read(buf, sizeof buf), 4) << "the next datagram is whole";
}

TEST_F(DataSocketTest, PortInUseThenTheNextPortOnTheSameObject) {
    DataSocket s;
    const int used = Port(rx.GetAddress());
    // Binding the port that `rx` already holds fails, and the handle stays 0, so the same object
    // can open again.
    EXPECT_FALSE(s.Open(used, nullptr));
    EXPECT_EQ(s.GetError(), platform::WSAEADDRINUSE);
    EXPECT_EQ(s.GetHandle(), 0u);
    EXPECT_TRUE(s.Open(0, nullptr));
    // A null address binds to every local interface.
    EXPECT_EQ(s.GetAddress().sin_addr.s_addr, htonl(INADDR_ANY));
    const sockaddr_in zero{};
    // A socket that is open but has no peer keeps an all-zero peer address.
    EXPECT_EQ(std::memcmp(&s.GetPeer(), &zero, sizeof zero), 0);
    EXPECT_TRUE(s.Close());
    EXPECT_TRUE(s.Open(0, nullptr)) << "reused after Close";
}

// `Write` with no peer fails with `WSAEINVAL`, and a second `Close` fails on handle 0; the logged
// lines carry these numeric codes, and the first, successful close of handle `h` must leave no
// line.
TEST_F(DataSocketTest, FailuresAreLoggedAndASuccessfulCloseIsNot) {
    LogCapture log;
    const int h = int(rx.GetHandle());
    EXPECT_EQ(rx.Write("x", 1), -1) << "no peer yet";
    EXPECT_EQ(rx.GetError(), platform::WSAEINVAL);
    EXPECT_TRUE(rx.Close());
    EXPECT_FALSE(rx.Close());
    DataSocket s;
    EXPECT_FALSE(s.Open(0, "bad host"));
    EXPECT_EQ(s.GetError(), platform::WSAHOST_NOT_FOUND);
    EXPECT_EQ(s.GetHandle(), 0u);
    std::string text = log.Text();
    const std::string lines[] = {
        "データ送信(sendto)に失敗しました。(ソケット:" + std::to_string(h) + " エラーコード:10022)",
        "クローズ(closesocket)に失敗しました。(ソケット:0 エラーコード:10038)",
        "アドレスの取得(getaddrinfo)に失敗しました。(ホスト名:bad host エラーコード:11001)",
    };
    for (const auto& line : lines)
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("クローズ(closesocket)に失敗しました。(ソケット:" + std::to_string(h)),
              std::string::npos);
    EXPECT_EQ(text.find("接続をクローズ"), std::string::npos);
}

// Runs twice: once ending the blocked `Read` by `Close` and once by a `SetPeer` that fails to
// resolve its host.
TEST_F(DataSocketTest, CloseOrAFailedSetPeerEndsABlockedRead) {
    for (bool bySetPeer : {false, true}) {
        DataSocket s;
        ASSERT_TRUE(s.Open(0, "127.0.0.1"));
        auto read = std::async(std::launch::async, [&] {
            char buf[16];
            return s.Read(buf, sizeof buf);
        });
        // A timeout after 100 ms shows that the reader is really blocked before the socket is
        // disturbed.
        ASSERT_EQ(read.wait_for(100ms), std::future_status::timeout);
        if (bySetPeer) {
            // The woken reader stores its own error in the same member, so only the result is
            // checked here; the error of a bad host is checked without a reader above.
            EXPECT_FALSE(s.SetPeer("bad host", 5000));
        } else {
            EXPECT_TRUE(s.Close());
        }
        ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(read.get(), -1);
        EXPECT_EQ(s.GetHandle(), 0u);
        EXPECT_FALSE(s.Close()) << "nothing left to close";
        // Once the handle is 0, another `Close` fails, and the error it records is `WSAENOTSOCK`.
        EXPECT_EQ(s.GetError(), platform::WSAENOTSOCK);
    }
}

// Both threads wait on one shared future so that their `Close` calls start together; comparing the
// two booleans with `EXPECT_NE` requires that exactly one returns true.
TEST_F(DataSocketTest, ConcurrentClosesCloseOnce) {
    DataSocket s;
    ASSERT_TRUE(s.Open(0, nullptr));
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto a = std::async(std::launch::async, [&] {
        start.wait();
        return s.Close();
    });
    auto b = std::async(std::launch::async, [&] {
        start.wait();
        return s.Close();
    });
    go.set_value();
    EXPECT_NE(a.get(), b.get()) << "exactly one of them closes";
}
