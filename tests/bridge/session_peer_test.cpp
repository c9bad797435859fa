// The page session on the TLS endpoint against real pages and the fake venue: Node's ws client
// and a page in headless Chromium speak the whole protocol, joining and leaving a channel of the
// venue; a page of another origin is refused.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "../app/ProgramFixture.h"
#include "bridge/ServerConfig.h"
#include "bridge/ZAVO3Session.h"
#include "core/Config.h"
#include "fakes/BridgeFakes.h"
#include "fakes/PagePeers.h"
#include "fakes/PageServer.h"
#include "net/WebSocket.h"
#include "platform/net/socket.h"
#include "tools/fake_venue/FakeVenue.h"

namespace {

namespace fs = std::filesystem;

const char DEVICE_ID[] = "C21D046D";

class SessionPeer : public ::testing::Test {
protected:
    void SetUp() override {
        env.Enter();
        platform::WSAStartup();
        ASSERT_NE(keys.certificate, nullptr);
        env.Settings("input = script\nwaveout = test\n");
        zavo_test::UseInputScript(std::string("device 1 ") + DEVICE_ID + " buttons=0,8005\n");
        ASSERT_TRUE(venue.Start());
        pages.page =
            page_peers::ReadFile(std::string(ZAVO_SOURCE_DIR) + "/tests/peers/session_page.html");
        pages.hooks["/load-hall"] = [this] {
            serverConfig.LoadFromText(
                "hall-1.sip.hostname: 127.0.0.1\nhall-1.sip.port: " +
                std::to_string(venue.SipPort()) +
                "\nhall-1.keepalive.hostname: 127.0.0.1\nhall-1.keepalive.port: " +
                std::to_string(venue.KeepAlivePort()) +
                "\nhall-1.holepunch.port: " + std::to_string(venue.DistPort()) +
                "\nhall-1.holepunch.interval: 5\nhall-1.keepalive.interval: 30\n");
        };
        pages.hooks["/wait-joined"] = [this] {
            venue.WaitFor([](const fake_venue::FakeVenue::Counts& c) { return c.punches >= 1; },
                          20000);
        };
        app.session = &session;
        ASSERT_TRUE(server.Listen(keys.certificate, keys.privateKey, 0, "127.0.0.1", 16, 2048));
        port = std::to_string(server.ListeningPort());
        config.LoadFromText("websocket.origin[0]: \"https://localhost:" + port + "\"\n");
        server.AddSession(&pages);
        server.AddSession(&session);
        ASSERT_TRUE(session.Start(20, 10));
    }
    void TearDown() override {
        session.Stop();
        server.Close();
        venue.Stop();
    }
    // The join and the leave reached the venue: one INVITE, then BYE (a second BYE when the page
    // closed while the first was under way, which the stream's end repeats).
    void ExpectJoinedAndLeft() {
        std::vector<std::string> r = SipRequests();
        ASSERT_GE(r.size(), 2u);
        EXPECT_EQ(r[0], "INVITE main");
        for (std::size_t i = 1; i < r.size(); ++i) EXPECT_EQ(r[i], "BYE main") << i;
    }
    // The methods and the identity of the requests the venue's SIP server got.
    std::vector<std::string> SipRequests() {
        std::vector<std::string> out;
        for (const auto& r : venue.SipRequests()) {
            std::string method = r.bytes.substr(0, r.bytes.find(' '));
            bool identity = r.bytes.find("A03039main") != std::string::npos ||
                            r.bytes.find("c00000main") != std::string::npos;
            out.push_back(method + (identity ? " main" : " ?"));
        }
        return out;
    }

    testenv::Session env;
    page_peers::ServerKeys keys;
    page_peers::PeerHome peers{"session-peer"};
    Config config;
    ServerConfig serverConfig;
    fake_venue::FakeVenue venue;
    FakeAppLink app;
    ZAVO3Session session{app};
    PageServer pages;
    WebSocket server;
    std::string port;
};

}  // namespace

TEST_F(SessionPeer, NodeWsPageSpeaksTheWholeProtocol) {
    std::string dir = std::string(ZAVO_SOURCE_DIR) + "/tests/peers/node";
    ASSERT_TRUE(fs::exists(dir + "/node_modules/ws"))
        << "the test command installs the node peers (npm ci)";
    EXPECT_EQ(
        peers.Run({"/usr/bin/env", "node", dir + "/page_client.js", port, keys.ca, DEVICE_ID}, dir),
        0);
    ASSERT_TRUE(testenv::WaitUntil([&] { return session.ClientCountForTest() == 0; }, 10000));
    ExpectJoinedAndLeft();
    EXPECT_EQ(app.Posted().front(), "4098/1");
    EXPECT_TRUE(app.WaitPosted("4098/0"));
}

TEST_F(SessionPeer, ChromiumPageSpeaksTheWholeProtocolAndAnotherOriginIsRefused) {
    ASSERT_TRUE(peers.TrustInNss(keys.ca));
    ChildProcess browser(peers.Chromium("https://localhost:" + port + "/page", "profile"),
                         peers.env);
    ASSERT_TRUE(browser.Started());
    std::string report = pages.WaitReport(60000);
    browser.Kill();
    ASSERT_FALSE(report.empty()) << "no report from the page; browser output:\n" << browser.output;
    for (const char* expect :
         {"\"protocol\":\"x-korvel-handshake\"", "\"user\":\"user#success [carol hall-1]\"",
          "\"status1\":\"status#initializing\"", "\"status2\":\"status#ready\"",
          "\"pos\":\"pos#C21D046D:1010000000000001\"", "\"user2\":\"user#success [carol hall-1]\"",
          "\"close\":1005"})
        EXPECT_NE(report.find(expect), std::string::npos) << expect << " in " << report;
    ASSERT_TRUE(testenv::WaitUntil([&] { return session.ClientCountForTest() == 0; }, 10000));
    ExpectJoinedAndLeft();

    // The same page from https://127.0.0.1:PORT, an origin that is not on the list.
    pages.ClearReports();
    ChildProcess other(peers.Chromium("https://127.0.0.1:" + port + "/page?other", "profile2"),
                       peers.env);
    ASSERT_TRUE(other.Started());
    report = pages.WaitReport(60000);
    other.Kill();
    EXPECT_NE(report.find("\"other\":1006"), std::string::npos) << report << other.output;
    EXPECT_NE(report.find("\"error\":true"), std::string::npos) << report;
    EXPECT_EQ(session.ClientCountForTest(), 0u);
    auto r = SipRequests();
    EXPECT_EQ(std::count(r.begin(), r.end(), "INVITE main"), 1) << "no join from that page";
}
