// The end of the running program while one of its peers stalls (a venue that never answers, a
// server that trickles), and the restart after a fault on one of its worker threads: both end in
// order, well inside the watchdog, and every joined stream leaves the venue with its BYE.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "RunningProgram.h"
#include "fakes/ConfigServer.h"
#include "fakes/TlsPage.h"
#include "platform/net/socket.h"
#include "tools/fake_venue/FakeVenue.h"

namespace {

using namespace program_test;
using fake_venue::Answer;
using fake_venue::FakeVenue;
using zavo_test::ConfigServer;

constexpr int kWaitMs = 20000;
// The last of the three zone-map values that a page's request sets.
const char* const kLastZoneValueSet =
    "インターネットオプション「プロキシサーバーを使用しないサイトを全て含める」を設定しました(設定値:0)";
// The shutdown's watchdog allows 10 s; an orderly end comes well before.
constexpr int kOrderlyEndMs = 8000;

// A name server that takes every query and never answers: a UDP socket on port 53 of an address
// of its own on the loopback network.
class SilentResolver {
public:
    SilentResolver() {
        std::random_device random;
        address_ = "127." + std::to_string(20 + random() % 200) + "." +
                   std::to_string(random() % 250) + "." + std::to_string(1 + random() % 250);
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~SilentResolver() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Bound() const { return bound_; }
    // The resolver file that names only this server, with one try of the longest time allowed.
    std::string ResolvConf() const {
        return "nameserver " + address_ + "\noptions timeout:30 attempts:1\n";
    }
    // True once a query has come (it stays unread).
    bool WaitForQuery(int ms) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }

private:
    std::string address_;
    int fd_ = -1;
    bool bound_ = false;
};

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
    // `through`: a command that runs the program, whose path is added as its last word.
    void Launch(testenv::Child& c, const std::vector<std::string>& extra = {},
                std::vector<std::string> through = {}) {
        std::vector<std::string> env = session.Environment();
        for (const std::string& e : extra) {
            // In place of the test's own value of that name.
            const std::string name = e.substr(0, e.find('=') + 1);
            std::erase_if(env, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
            env.push_back(e);
        }
        const std::size_t before = Count(Log(Dir()), kStarted);
        through.push_back(exe.string());
        const std::vector<std::string> args(through.begin() + 1, through.end());
        ASSERT_TRUE(c.Start(through.front(), args, env, Dir().string(),
                            (session.Root() / "out.txt").string()));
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

// A page whose stream the venue took leaves, and the venue never answers its BYE: the page's place
// under the client limit is free at once, while the BYE is still owed, and the next page is served.
TEST_F(Shutdown, APageThatHasGoneFreesItsPlaceWhileItsByeIsOwed) {
    fake_venue::Options options;
    options.bye = Answer::kSilent;
    Venue(options, 0, 1);
    ConfigServer config;
    config.Script("/server.conf", {ConfigServer::Ok(hall)});
    Polls(config, "/server.conf");
    testenv::WriteFile(Dir() / "ZAVO3.1.setting", testenv::ReadFile(Dir() / "ZAVO3.1.setting") +
                                                      "websocket.client.limit: 1\n");
    testenv::Child program;
    Launch(program);
    const int port = WaitListening(Dir());
    auto first = std::make_unique<TlsPage>(port);
    Join(*first);
    first.reset();
    ASSERT_TRUE(venue->WaitFor([](const FakeVenue::Counts& n) { return n.byes >= 1; }, kWaitMs));
    TlsPage next(port);
    ASSERT_TRUE(next.Upgrade()) << "the page that has gone still holds the only place";
    ASSERT_TRUE(next.Send("user u2 hall-1"));
    std::string answer;
    EXPECT_TRUE(next.NextStarting("user#", answer)) << answer;
    ExpectEndInOrder(program);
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

// The name of the configuration server goes to a resolver that never answers: the program runs
// in a mount namespace of its own whose /etc/resolv.conf names only that resolver.
TEST_F(Shutdown, AResolverThatNeverAnswersLeavesTheEndInOrder) {
    // A port below 1024 and a mount namespace of its own: both only for root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a name server's port, a mount namespace)";
    SilentResolver resolver;
    if (!resolver.Bound()) GTEST_SKIP() << "port 53 of the loopback network is taken";
    const fs::path resolvConf = session.Root() / "resolv.conf";
    testenv::WriteFile(resolvConf, resolver.ResolvConf());
    Setting(Dir(),
            "server.config.url[0]: \"http://zavo-config.test/server.conf\"\n"
            "server.config.reload.initial: 0\n");
    testenv::Child program;
    Launch(program, {},
           {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c",
            "/usr/bin/mount --bind \"$1\" /etc/resolv.conf && exec \"$2\"", "sh",
            resolvConf.string()});
    ASSERT_TRUE(resolver.WaitForQuery(kWaitMs)) << "the fetch asked no name server";
    ExpectEndInOrder(program);
    EXPECT_EQ(Count(Log(Dir()), "(ホスト名:zavo-config.test エラーコード:10004)"), 1u)
        << "the end cut the lookup";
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

// A fault on the command, log writer, button or hole-punch thread, or on a page's own connection
// or sound device thread: the restart's shutdown runs on the thread that faulted and waits for no
// thread that faulted (nor for a lock it held); it ends within a second or two, closes every
// page's client, so that the joined stream leaves with its BYE, and starts the new copy.
class FaultRestart : public Shutdown {
protected:
    void SetUp() override {
        Shutdown::SetUp();
        exe = session.Install(fs::path(ZAVO_BIN_DIR) / "app_probe", session.InstallDir(),
                              "ZAVO3.1.exe");
        Setting(Dir(), "");
    }
    // Starts the probe: its thread named `thread` faults once the file `fault` exists, and the
    // copy that a restart starts appends its arguments to `marker`; both named after `name`.
    void LaunchFaulting(testenv::Child& c, const std::string& thread, const std::string& name) {
        fault = session.Root() / ("fault-" + name);
        marker = session.Root() / ("marker-" + name);
        Launch(c, {"PROBE_FAULT=" + fault.string(), "PROBE_FAULT_THREAD=" + thread,
                   "PROBE_MARKER=" + marker.string(),
                   "PROBE_EVENTS=" + (session.Root() / "events").string()});
    }
    // The new copy was started with "--restart".
    bool Restarted() const {
        return testenv::WaitUntil(
            [&] { return testenv::ReadFile(marker).find("args=--restart") != std::string::npos; },
            kWaitMs);
    }
    fs::path fault, marker;
};

TEST_F(FaultRestart, AFaultOnAWorkerEndsQuicklyAndLeavesTheVenueInOrder) {
    const fs::path asound = session.Root() / "asound.conf";
    testenv::WriteFile(asound, "pcm.zavo_null {\n  type file\n  slave.pcm { type null }\n  file \"" +
                                   (session.Root() / "played.raw").string() +
                                   "\"\n  format raw\n}\n");
    const std::string sink = "waveout = test\n";
    const std::string alsa =
        "waveout = alsa\nwaveout.device = zavo_null\nwaveout.alsa.config = " + asound.string() +
        "\n";
    struct Case {
        const char* name;
        const char* thread;
        std::string sound;  // the platform settings
        bool endLines;      // the log writer is there to write them
    } cases[] = {
        {"command", "zavo-command", sink, true},
        {"log", "zavo-log", sink, false},
        {"buttons", "zavo-buttons", sink, true},
        {"punch", "zavo-punch", sink, true},
        // The page's own threads: its connection, and its stream's sound device (the test
        // sink's player, ALSA's over the null device).
        {"connection", "zavo-connection", sink, true},
        {"sender", "zavo-sender", sink, true},
        {"sink", "zavo-sound", sink, true},
        {"alsa", "zavo-sound", alsa, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        session.Settings(k.sound);
        fs::remove(Dir() / "crush.restarts");
        Venue({}, 0, 1);
        ConfigServer config;
        config.Script("/server.conf", {ConfigServer::Ok(hall)});
        Polls(config, "/server.conf");
        testenv::Child program;
        // Counted before the start: the new copy may log its start and its listening at once.
        const std::size_t listened = Count(Log(Dir()), kListening);
        LaunchFaulting(program, k.thread, k.name);
        TlsPage page(WaitListening(Dir(), listened));
        Join(page);
        // The stream's threads run (each names itself as it starts: until then a new one
        // carries the name of the connection thread that made it).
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
        EXPECT_TRUE(Restarted()) << "the new copy was started";
        EXPECT_EQ(venue->CountRequests("BYE"), 1) << "the joined stream left the venue";
        if (k.endLines) ExpectOrderlyEnd(Dir());
        venue.reset();
    }
}

// Nobody can answer the crash box (no terminal, script or display) when the record cannot be
// written: the box's default restarts all the same, and the restart puts the user's Internet
// settings back that a page had changed, also when the command thread itself faulted. When the
// user cancels the box on the command thread, the end of the session puts them back.
TEST_F(FaultRestart, AnUnansweredCrashBoxRestartsAndTheSettingsComeBack) {
    struct Case {
        const char* thread;
        const char* answer;  // of the script; null: nobody answers
    } cases[] = {{"zavo-command", nullptr}, {"zavo-buttons", nullptr}, {"zavo-command", "cancel"}};
    for (const Case& k : cases) {
        const char* thread = k.thread;
        SCOPED_TRACE(std::string(thread) + (k.answer ? " answered" : " unanswered"));
        if (k.answer) Script(std::string(k.answer) + "\n");
        fs::remove(Dir() / "crush.restarts");
        fs::create_directories(Dir() / "crush.log");  // the record cannot be written
        SetZoneValue("AutoDetect", 0);
        SetZoneValue("IntranetName", 1);
        const std::string before = ZoneMap();
        testenv::Child program;
        const std::size_t listened = Count(Log(Dir()), kListening);
        LaunchFaulting(program, thread, std::string(thread) + (k.answer ? "-answered" : ""));
        TlsPage request(WaitListening(Dir(), listened));
        const std::size_t applied = Count(Log(Dir()), kLastZoneValueSet);
        EXPECT_NE(request.Get("/zavo3").find("OK"), std::string::npos);
        // All three values are written, and the command thread waits for its next command: a
        // fault inside a registry call would leave the registry's lock held.
        ASSERT_TRUE(testenv::WaitUntil(
            [&] { return Count(Log(Dir()), kLastZoneValueSet) > applied; }, kWaitMs))
            << "the page's settings were applied";
        ASSERT_NE(ZoneMap(), before);
        testenv::WriteFile(fault, "");
        if (k.answer) {
            ASSERT_TRUE(WaitJournal({"messagebox", "\tOK,CANCEL\tCANCEL\tscript"})) << Journal();
            ExpectEndInOrder(program);
        } else {
            ASSERT_TRUE(program.Wait(kOrderlyEndMs)) << Log(Dir());
            EXPECT_EQ(program.ExitCode(), 1) << "a restart";
            EXPECT_TRUE(Restarted()) << "the new copy was started";
            EXPECT_EQ(JournalCount({"messagebox", "\tOK,CANCEL\tOK\tunshown"}), 1u) << Journal();
        }
        EXPECT_EQ(ZoneMap(), before) << "the user's own settings are back";
        fs::remove_all(Dir() / "crush.log");
        fs::remove(session.Journal());
    }
}

// A fault on a thread of the platform layer (the signal thread, the watch of the icon's control
// file) is recorded and restarts the program, as on any other thread.
TEST_F(FaultRestart, AFaultOnAPlatformThreadIsRecordedAndRestarts) {
    for (const char* thread : {"zavo-signals", "zavo-control"}) {
        SCOPED_TRACE(thread);
        fs::remove(Dir() / "crush.restarts");
        fs::remove(Dir() / "crush.log");
        testenv::Child program;
        const std::size_t listened = Count(Log(Dir()), kListening);
        LaunchFaulting(program, thread, thread);
        ASSERT_NE(WaitListening(Dir(), listened), 0);
        testenv::WriteFile(fault, "");
        ASSERT_TRUE(program.Wait(kOrderlyEndMs)) << Log(Dir());
        EXPECT_TRUE(program.Exited());
        EXPECT_EQ(program.ExitCode(), 1) << "a restart";
        EXPECT_EQ(Count(testenv::ReadFile(Dir() / "crush.log"), "CODE:c0000005"), 1u);
        EXPECT_TRUE(Restarted()) << "the new copy was started";
        ExpectOrderlyEnd(Dir());
    }
}

}  // namespace
