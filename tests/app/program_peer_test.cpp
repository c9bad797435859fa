// The whole program with real peers: started from a test folder whose ".setting" points its server
// configuration at a local server that names the fake venue's hall and allows the test page's
// origin, with the scripted POS device and the test sink. A page in headless Chromium, served by
// the test's own web server, speaks the protocol with the program's endpoint and reports its
// transcript; the test checks it against what the venue, the sink, the log and the registry saw.
#include <gtest/gtest.h>

#include <algorithm>

#include "RunningProgram.h"
#include "fakes/ConfigServer.h"
#include "fakes/InputScript.h"
#include "fakes/PagePeers.h"
#include "fakes/PageServer.h"
#include "platform/net/socket.h"
#include "tools/fake_venue/FakeVenue.h"

namespace {

using namespace program_test;
using fake_venue::FakeVenue;

const char DEVICE_ID[] = "C21D046D";
constexpr int kDatagrams = 16;
constexpr int kDatagramSize = 1000;
constexpr int kBufferSize = 1200;
constexpr int kWaitMs = 30000;

int Number(const std::string& block) {
    return static_cast<unsigned char>(block[0]) | static_cast<unsigned char>(block[1]) << 8 |
           static_cast<unsigned char>(block[2]) << 16 | static_cast<unsigned char>(block[3]) << 24;
}

class ProgramPeer : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        platform::WSAStartup();
        played = session.Root() / "played.raw";
        session.Settings("input = script\nwaveout = test\nwaveout.test.file = " + played.string() +
                         "\n");
        zavo_test::UseInputScript(std::string("device 1 ") + DEVICE_ID + " buttons=0,8005\n");
        ASSERT_TRUE(venue.Start());
        config.Script("/server.conf",
                      {zavo_test::ConfigServer::Ok(
                          "hall-1.sip.hostname: 127.0.0.1\nhall-1.sip.port: " +
                          std::to_string(venue.SipPort()) +
                          "\nhall-1.keepalive.hostname: 127.0.0.1\nhall-1.keepalive.port: " +
                          std::to_string(venue.KeepAlivePort()) +
                          "\nhall-1.holepunch.port: " + std::to_string(venue.DistPort()) +
                          "\nhall-1.holepunch.interval: 1\nhall-1.keepalive.interval: 1\n")});

        pages.page =
            page_peers::ReadFile(std::string(ZAVO_SOURCE_DIR) + "/tests/peers/session_page.html");
        pages.hooks["/load-hall"] = nullptr;  // the hall comes from the server configuration
        pages.hooks["/wait-applied"] = [this] {
            testenv::WaitUntil([&] { return ZoneMap() != before; }, kWaitMs);
            appliedWhileConnected = ZoneMap() != before;
        };
        pages.hooks["/wait-joined"] = [this] { WaitJoined(); };
        ASSERT_TRUE(pageServer.Listen(keys.certificate, keys.privateKey, 0, "127.0.0.1", 16, 2048));
        pageServer.AddSession(&pages);
        pagePort = std::to_string(pageServer.ListeningPort());

        Setting(Dir(), "server.config.url[0]: \"" + config.Url("/server.conf") +
                           "\"\nserver.config.reload.initial: 0\n"
                           "server.config.reload.interval: 1\nserver.config.reload.retry: 1\n"
                           "websocket.origin[0]: \"https://localhost:" +
                           pagePort + "\"\n");
        // The user's own settings, which the page's plain request changes for its time.
        SetZoneValue("AutoDetect", 0);
        SetZoneValue("IntranetName", 1);
        before = ZoneMap();
    }
    void TearDown() override {
        pageServer.Close();
        venue.Stop();
    }
    fs::path Dir() const { return exe.parent_path(); }

    // Holds the page in its stream until the venue's audio has been sent and the last datagram
    // played (or the time is up), noting whether the polling stayed paused meanwhile.
    void WaitJoined() {
        venue.WaitFor([](const FakeVenue::Counts& c) { return c.punches >= 1; }, kWaitMs);
        // Joined, long after the one fetch that the pause asks for first.
        const std::size_t fetches = config.Requests().size();
        venue.Play(FakeVenue::Paced(1, kDatagrams, kDatagramSize, 150));
        venue.WaitFor(
            [](const FakeVenue::Counts& c) {
                return c.sent >= kDatagrams && c.pings >= 2 && c.punches >= 2;
            },
            kWaitMs);
        testenv::WaitUntil(
            [&] {
                const std::string p = testenv::ReadFile(played);
                return p.size() >= kBufferSize &&
                       Number(p.substr(p.size() - kBufferSize)) == kDatagrams;
            },
            kWaitMs);
        fetchesWhileJoined = config.Requests().size() - fetches;
    }

    // The sink's file: whole buffers, each one datagram of the plan padded with 8-bit silence, in
    // order; a missing one was dropped for a full ring (the log says so) or was still held at the
    // end.
    void ExpectPlayedInOrder() {
        const std::string p = testenv::ReadFile(played);
        ASSERT_FALSE(p.empty()) << "nothing was played";
        ASSERT_EQ(p.size() % kBufferSize, 0u);
        std::vector<int> numbers;
        for (std::size_t at = 0; at < p.size(); at += kBufferSize) {
            const std::string block = p.substr(at, kBufferSize);
            const int n = Number(block);
            ASSERT_TRUE(n >= 1 && n <= kDatagrams) << "block " << at / kBufferSize;
            EXPECT_EQ(block, FakeVenue::Payload(n, kDatagramSize) +
                                 std::string(kBufferSize - kDatagramSize, '\x80'))
                << "#" << n;
            if (!numbers.empty()) {
                EXPECT_GT(n, numbers.back()) << "in order, each once";
            }
            numbers.push_back(n);
        }
        const int missing = kDatagrams - static_cast<int>(numbers.size());
        const int drops = static_cast<int>(Count(Log(Dir()), "バッファが一杯のため破棄します。"));
        EXPECT_LE(missing - drops, numbers.back() == kDatagrams ? 0 : 3) << "gaps are drops";
    }

    std::vector<std::string> SipMethods() {
        std::vector<std::string> out;
        for (const auto& r : venue.SipRequests())
            out.push_back(r.bytes.substr(0, r.bytes.find(' ')));
        return out;
    }

    page_peers::ServerKeys keys;
    page_peers::PeerHome peers{"program-peer"};
    FakeVenue venue;
    zavo_test::ConfigServer config;
    PageServer pages;
    WebSocket pageServer;
    std::string pagePort;
    fs::path played;
    std::string before;
    bool appliedWhileConnected = false;
    std::size_t fetchesWhileJoined = 0;
};

TEST_F(ProgramPeer, AChromiumPageUsesTheRunningProgramAndAnotherOriginGetsNothing) {
    ASSERT_TRUE(peers.TrustInNss(keys.ca));
    testenv::Child program;
    StartRunning(program, exe);
    const int endpoint = WaitListening(Dir());
    ASSERT_NE(endpoint, 0) << Log(Dir());
    // The first load, before any page: the status is ready from the start.
    ASSERT_TRUE(config.WaitForRequests(1));

    ChildProcess browser(peers.Chromium("https://localhost:" + pagePort +
                                            "/page?endpoint=" + std::to_string(endpoint),
                                        "profile"),
                         peers.env);
    ASSERT_TRUE(browser.Started());
    const std::string report = pages.WaitReport(90000);
    browser.Kill();
    ASSERT_FALSE(report.empty()) << "no report from the page; browser output:\n" << browser.output;
    for (const char* expect :
         {"\"protocol\":\"x-korvel-handshake\"", "\"user\":\"user#success [carol hall-1]\"",
          "\"apply\":\"OK\\r\\n\"", "\"status2\":\"status#ready\"",
          "\"pos\":\"pos#C21D046D:1010000000000001\"", "\"user2\":\"user#success [carol hall-1]\"",
          "\"close\":1005"})
        EXPECT_NE(report.find(expect), std::string::npos) << expect << " in " << report;
    EXPECT_TRUE(appliedWhileConnected) << "the plain request applied the Internet settings";
    EXPECT_EQ(fetchesWhileJoined, 0u) << "no fetch while the page was connected";

    // The page has left: the settings are back and the polling goes on.
    ASSERT_TRUE(testenv::WaitUntil([&] { return ZoneMap() == before; }, kWaitMs)) << ZoneMap();
    const std::size_t fetched = config.Requests().size();
    EXPECT_TRUE(config.WaitForRequests(fetched + 1));
    EXPECT_TRUE(WaitLog(Dir(), "サーバー設定情報の取得を再開します。"));
    const std::string log = Log(Dir());
    const auto paused = log.find("サーバー設定情報を更新後、取得を停止します。");
    ASSERT_NE(paused, std::string::npos) << log;
    EXPECT_NE(log.find("サーバー設定情報の取得を再開します。", paused), std::string::npos);

    const std::vector<std::string> methods = SipMethods();
    ASSERT_GE(methods.size(), 2u);
    EXPECT_EQ(methods[0], "INVITE");
    for (std::size_t i = 1; i < methods.size(); ++i) EXPECT_EQ(methods[i], "BYE") << i;
    EXPECT_GE(venue.Pings().size(), 2u) << "keep-alives";
    EXPECT_GE(venue.Punches().size(), 2u) << "hole punches";
    ExpectPlayedInOrder();

    // The same page from https://127.0.0.1:PORT, an origin that is not on the list.
    pages.ClearReports();
    ChildProcess other(peers.Chromium("https://127.0.0.1:" + pagePort +
                                          "/page?other&endpoint=" + std::to_string(endpoint),
                                      "profile2"),
                       peers.env);
    ASSERT_TRUE(other.Started());
    const std::string refused = pages.WaitReport(90000);
    other.Kill();
    EXPECT_NE(refused.find("\"other\":1006"), std::string::npos) << refused << other.output;
    EXPECT_NE(refused.find("\"error\":true"), std::string::npos) << refused;
    const std::vector<std::string> after = SipMethods();
    EXPECT_EQ(std::count(after.begin(), after.end(), "INVITE"), 1) << "no join from that page";

    EndInOrder(program, SIGTERM, Dir());
    EXPECT_EQ(ZoneMap(), before);
}

}  // namespace
