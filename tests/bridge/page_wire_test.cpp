// The page session on the plain endpoint with raw pages on loopback: what a page sees on the
// wire when it ends a message with an empty frame, when it sends many commands at once, and when
// it stops reading.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "../app/ProgramFixture.h"
#include "bridge/ZAVO3Session.h"
#include "core/Config.h"
#include "fakes/BridgeFakes.h"
#include "fakes/LogCapture.h"
#include "fakes/RawClient.h"
#include "net/WebSocket.h"
#include "platform/net/socket.h"

namespace {

class PageWire : public ::testing::Test {
protected:
    void SetUp() override {
        env.Enter();
        platform::WSAStartup();
        services.halls = {"hall-1"};
        session.SetServicesForTest(&services);
        app.session = &session;
        // A page that does not read is closed within a second.
        server.SetSendTimeoutForTest(1000);
        ASSERT_TRUE(server.Listen(0, "127.0.0.1", 16, 2048));
        server.AddSession(&session);
        port = server.ListeningPort();
    }
    void TearDown() override { server.Close(); }

    bool LoggedIn(RawClient& c, const std::string& user) {
        return c.Send(UpgradeRequest()) && c.ReadHead().rfind("HTTP/1.1 101 ", 0) == 0 &&
               c.Send(ClientFrame(1, true, "user " + user + " hall-1")) &&
               Reply(c) == "user#success [" + user + " hall-1]";
    }
    // The next text frame, or "<none>" when none comes within the client's wait.
    static std::string Reply(RawClient& c) {
        std::string payload;
        unsigned first = 0;
        return c.ReadFrame(payload, first) && first == 0x81 ? payload : "<none>";
    }
    // Polls `done` for up to 20 s.
    template <class F>
    static bool Eventually(F done) {
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    testenv::Session env;
    Config config;
    FakeAppLink app;
    FakeServices services;
    ZAVO3Session session{app};
    WebSocket server;
    int port = 0;
};

}  // namespace

TEST_F(PageWire, AMessageEndedByAnEmptyFinalFrameIsAnsweredAtThatFrame) {
    RawClient page(port);
    ASSERT_TRUE(LoggedIn(page, "A1"));
    ASSERT_TRUE(page.Send(ClientFrame(1, false, "status") + ClientFrame(0, true, "")));
    EXPECT_EQ(Reply(page), "status#ready");
    // An empty first frame and the text after it are one message.
    ASSERT_TRUE(page.Send(ClientFrame(1, false, "") + ClientFrame(0, true, "status")));
    EXPECT_EQ(Reply(page), "status#ready");
}

// A page that sends a thousand commands in one burst and reads everything gets every answer, in
// order: while its answers wait to go out, its further commands wait to be read.
TEST_F(PageWire, APageThatPipelinesAndReadsGetsEveryAnswer) {
    RawClient page(port, 10000);
    ASSERT_TRUE(LoggedIn(page, "A1"));
    constexpr int kCommands = 1000;
    std::string burst;
    for (int i = 0; i < kCommands; ++i) burst += ClientFrame(1, true, "status");
    ASSERT_TRUE(page.Send(burst));
    int answers = 0;
    while (answers < kCommands && Reply(page) == "status#ready") ++answers;
    EXPECT_EQ(answers, kCommands);
    EXPECT_EQ(session.ClientCountForTest(), 1u) << "the page that reads was closed";
}

TEST_F(PageWire, APageThatDoesNotReadIsClosedAndAnotherIsAnsweredMeanwhile) {
    zavo_test::LogCapture log(ADD_FUNCTION | ADD_LEVEL, 0x00FFF000);
    RawClient other(port);
    ASSERT_TRUE(LoggedIn(other, "B2"));
    // Logs in, then repeats long "user" commands and reads none of the replies.
    RawClient flood(port, 5000, 4096);
    ASSERT_TRUE(flood.Send(UpgradeRequest()));
    const std::string command = ClientFrame(1, true,
                                            "user " + std::string(ZAVO3Client::MAX_TOKEN, 'A') +
                                                " " + std::string(ZAVO3Client::MAX_TOKEN, 'B'));
    int sent = 0;
    for (; sent < 100000 && flood.Send(command); ++sent) {
        if (sent % 2000 == 0) {
            ASSERT_TRUE(other.Send(ClientFrame(1, true, "status")));
            ASSERT_EQ(Reply(other), "status#ready") << "after " << sent << " commands";
        }
    }
    EXPECT_TRUE(Eventually([&] { return session.ClientCountForTest() == 1; }))
        << "the page that does not read is still open after " << sent << " commands";
    ASSERT_TRUE(other.Send(ClientFrame(1, true, "status")));
    EXPECT_EQ(Reply(other), "status#ready");
    // The closed page's threads may still log their end: they must be gone before the capture.
    server.Close();
    EXPECT_EQ(zavo_test::LogCapture::Count(
                  log.Text(), "[WARN] : 送信がタイムアウトしたため、接続をクローズします。"),
              1);
}
