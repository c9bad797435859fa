// The end of the running program while one of its peers stalls (a venue that never answers, a
// server that trickles), and the restart after a fault on one of its worker threads: both end in
// order, well inside the watchdog, and every joined stream leaves the venue with its BYE.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "RunningProgram.h"
#include "fakes/ConfigServer.h"
#include "fakes/TlsPage.h"
#include "platform/socket.h"
#include "tools/fake_venue/FakeVenue.h"

namespace {

using namespace program_test;
using fake_venue::Answer;
using fake_venue::FakeVenue;
using zavo_test::ConfigServer;

constexpr int kWaitMs = 20000;
// The shutdown's watchdog allows 10 s; an orderly end comes well before.
constexpr int kOrderlyEndMs = 8000;

class Shutdown : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        platform::WSAStartup();
        // The session's own audio ports stay: the streams here must not share 3000 and up.
        session.Settings("waveout = test\n");
    }
    fs::path Dir() const { return exe.parent_path(); }

    // The fake venue with `options`, named by the server configuration as hall "hall-1".
    void Venue(fake_venue::Options options, int keepAliveSeconds, int holePunchSeconds) {
        options.lifetimeMs = 120000;
        venue = std::make_unique<FakeVenue>(options);
        ASSERT_TRUE(venue->Start());
        hall =
            "hall-1.sip.hostname: 127.0.0.1\nhall-1.sip.port: " + std::to_string(venue->SipPort()) +
            "\nhall-1.keepalive.hostname: 127.0.0.1\nhall-1.keepalive.port: " +
            std::to_string(venue->KeepAlivePort()) +
            "\nhall-1.keepalive.interval: " + std::to_string(keepAliveSeconds) +
            "\nhall-1.holepunch.port: " + std::to_string(venue->DistPort()) +
            "\nhall-1.holepunch.interval: " + std::to_string(holePunchSeconds) + "\n";
    }
    // The program polls `server` at `path`: at once, then every second.
    void Polls(const ConfigServer& server, const std::string& path) {
        Setting(Dir(), "server.config.url[0]: \"" + server.Url(path, "localhost") +
                           "\"\nserver.config.reload.initial: 0\n"
                           "server.config.reload.interval: 1\nserver.config.reload.retry: 1\n");
    }
    void Launch(testenv::Child& c, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> env = session.Environment();
        for (const std::string& e : extra) {
            // In place of the test's own value of that name.
            const std::string name = e.substr(0, e.find('=') + 1);
            std::erase_if(env, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
            env.push_back(e);
        }
        const std::size_t before = Count(Log(Dir()), kStarted);
        ASSERT_TRUE(
            c.Start(exe.string(), {}, env, Dir().string(), (session.Root() / "out.txt").string()));
        ASSERT_TRUE(
            testenv::WaitUntil([&] { return Count(Log(Dir()), kStarted) > before; }, kWaitMs))
            << "the program did not start";
    }
    // A page that logs in to hall-1 and, once the hall is known, invites stream "main".
    void Join(TlsPage& page) {
        ASSERT_TRUE(page.Upgrade());
        ASSERT_TRUE(page.Send("user u1 hall-1"));
        std::string answer;
        ASSERT_TRUE(page.NextStarting("user#", answer));
        ASSERT_TRUE(testenv::WaitUntil(
            [&] {
                return page.Send("status") && page.NextStarting("status#", answer) &&
                       answer == "status#ready";
            },
            kWaitMs))
            << answer;
        ASSERT_TRUE(page.Send("invite main ch1"));
        ASSERT_TRUE(
            venue->WaitFor([](const FakeVenue::Counts& n) { return n.sipRequests >= 1; }, kWaitMs));
    }
    // SIGTERM ends the program with exit code 0 and its end lines, well inside the watchdog.
    void ExpectEndInOrder(testenv::Child& c) {
        const auto start = std::chrono::steady_clock::now();
        c.Signal(SIGTERM);
        ASSERT_TRUE(c.Wait(kOrderlyEndMs)) << "no end within 8 s of SIGTERM";
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(kOrderlyEndMs));
        EXPECT_TRUE(c.Exited());
        EXPECT_EQ(c.ExitCode(), 0);
        ExpectOrderlyEnd(Dir());
    }

    std::unique_ptr<FakeVenue> venue;
    std::string hall;
};

// The venue stalls: it never answers the BYE of a joined stream, or never answers the INVITE under
// way, or trickles the reply of a keep-alive under way.
TEST_F(Shutdown, AVenueThatStallsLeavesTheEndInOrderWithOneBye) {
    struct Case {
        const char* name;
        Answer invite, bye;
        int keepAliveTrickleMs;
    } cases[] = {
        {"BYE never answered", Answer::kOk, Answer::kSilent, 0},
        {"INVITE never answered", Answer::kSilent, Answer::kOk, 0},
        {"keep-alive reply trickled", Answer::kOk, Answer::kOk, 3000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fake_venue::Options options;
        options.invite = k.invite;
        options.bye = k.bye;
        options.keepAliveTrickleMs = k.keepAliveTrickleMs;
        Venue(options, k.keepAliveTrickleMs > 0 ? 1 : 0, 1);
        ConfigServer config;
        config.Script("/server.conf", {ConfigServer::Ok(hall)});
        Polls(config, "/server.conf");
        testenv::Child program;
        // Counted before the start: the new copy may log its start and its listening at once.
        const std::size_t listened = Count(Log(Dir()), kListening);
        Launch(program);
        TlsPage page(WaitListening(Dir(), listened));
        Join(page);
        if (k.keepAliveTrickleMs > 0) {
            ASSERT_TRUE(
                venue->WaitFor([](const FakeVenue::Counts& n) { return n.pings >= 1; }, kWaitMs));
        }
        ExpectEndInOrder(program);
        EXPECT_EQ(venue->CountRequests("BYE"), 1) << "the join the venue may have taken is left";
        venue.reset();
    }
}

// The configuration server trickles the head of a fetch under way.
TEST_F(Shutdown, ATricklingConfigurationServerLeavesTheEndInOrder) {
    ConfigServer config;
    config.Script("/server.conf", {ConfigServer::Trickle("a.b: 1\n", 2000)});
    Polls(config, "/server.conf");
    testenv::Child program;
    Launch(program);
    ASSERT_TRUE(config.WaitForRequests(1));
    ExpectEndInOrder(program);
}

// A download under way trickles its body; a page connects (the pause stops the download) and
// applies its Internet settings; the end puts the user's own back.
TEST_F(Shutdown, ATricklingDownloadHoldsNeitherThePauseNorTheEnd) {
    // The user's own settings, which the page's plain request changes for its time.
    SetZoneValue("AutoDetect", 0);
    SetZoneValue("IntranetName", 1);
    const std::string before = ZoneMap();
    ConfigServer files;
    files.Script("/ZAVO3.1.exe", {ConfigServer::TrickleBody(std::string(100000, 'x'), 2000)});
    // Only a verified HTTPS fetch may name a program to download.
    ConfigServer config(true);
    config.Script(
        "/server.conf",
        {ConfigServer::Ok("application.file.hash: " + std::string(64, 'a') +
                          "\napplication.file.url[0]: \"" + files.Url("/ZAVO3.1.exe") + "\"\n")});
    Polls(config, "/server.conf");
    testenv::Child program;
    Launch(program, {"SSL_CERT_FILE=" + ConfigServer::AuthorityFile()});
    ASSERT_TRUE(files.WaitForRequests(1)) << Log(Dir());
    const int port = WaitListening(Dir());
    TlsPage page(port);
    ASSERT_TRUE(page.Upgrade());
    TlsPage request(port);
    EXPECT_NE(request.Get("/zavo3").find("OK"), std::string::npos);
    ASSERT_TRUE(testenv::WaitUntil([&] { return ZoneMap() != before; }, kWaitMs))
        << "the settings were applied while the download was stopped";
    ExpectEndInOrder(program);
    EXPECT_EQ(ZoneMap(), before) << "the user's own settings are back";
}

// A fault on the command, log writer, button or hole-punch thread: the restart's shutdown runs on
// the thread that faulted and waits for no thread that faulted; it ends within a second or two,
// leaves the joined stream with its BYE and starts the new copy.
class FaultRestart : public Shutdown {
protected:
    void SetUp() override {
        Shutdown::SetUp();
        exe = session.Install(fs::path(ZAVO_BIN_DIR) / "app_probe", session.InstallDir(),
                              "ZAVO3.1.exe");
        Setting(Dir(), "");
    }
};

TEST_F(FaultRestart, AFaultOnAWorkerEndsQuicklyAndLeavesTheVenueInOrder) {
    for (const char* thread : {"zavo-command", "zavo-log", "zavo-buttons", "zavo-punch"}) {
        SCOPED_TRACE(thread);
        fs::remove(Dir() / "crush.restarts");
        Venue({}, 0, 1);
        ConfigServer config;
        config.Script("/server.conf", {ConfigServer::Ok(hall)});
        Polls(config, "/server.conf");
        const fs::path fault = session.Root() / (std::string("fault-") + thread);
        const fs::path marker = session.Root() / (std::string("marker-") + thread);
        testenv::Child program;
        const std::size_t listened = Count(Log(Dir()), kListening);
        Launch(program,
               {"PROBE_FAULT=" + fault.string(), std::string("PROBE_FAULT_THREAD=") + thread,
                "PROBE_MARKER=" + marker.string(),
                "PROBE_EVENTS=" + (session.Root() / "events").string()});
        TlsPage page(WaitListening(Dir(), listened));
        Join(page);
        ASSERT_TRUE(
            venue->WaitFor([](const FakeVenue::Counts& n) { return n.punches >= 1; }, kWaitMs));
        const auto start = std::chrono::steady_clock::now();
        testenv::WriteFile(fault, "");
        if (!program.Wait(5000)) {
            ADD_FAILURE() << "the restart waited for the thread that faulted\n" << Log(Dir());
            venue.reset();
            continue;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(program.ExitCode(), 1) << "a restart";
        EXPECT_TRUE(testenv::WaitUntil(
            [&] { return testenv::ReadFile(marker).find("args=--restart") != std::string::npos; },
            kWaitMs))
            << "the new copy was started";
        EXPECT_EQ(venue->CountRequests("BYE"), 1) << "the joined stream left the venue";
        venue.reset();
    }
}

}  // namespace
