// The page session over connection objects on scripted sockets: admission, the plain requests,
// the pause and resume posts, and the POS threads on the scripted input devices.
#include <gtest/gtest.h>

#include "SessionRig.h"

TEST_F(SessionTest, AdmissionByPathProtocolAndOrigin) {
    struct Row {
        std::string target;
        const char* protocol;
        const char* origin;
        bool admitted;
        const char* logged;  // part of the DEBUG line of a refusal
    } rows[] = {
        {"/zavo3", "x-korvel-handshake", nullptr, true, nullptr},
        {"/zavo3?hall=1&x", "x-korvel-handshake", nullptr, true, nullptr},
        {"/zavo3", nullptr, nullptr, true, nullptr},
        {"/zavo3/", nullptr, nullptr, false, "リクエスト文字列(/zavo3/)が管理対象(/zavo3)外"},
        {"/ZAVO3", nullptr, nullptr, false, "リクエスト文字列(/ZAVO3)が管理対象(/zavo3)外"},
        {"/zavo", nullptr, nullptr, false, "リクエスト文字列(/zavo)が管理対象(/zavo3)外"},
        {"/zavo3x", nullptr, nullptr, false, "リクエスト文字列(/zavo3x)"},
        {"", nullptr, nullptr, false, "リクエスト文字列()が管理対象(/zavo3)外"},
        {"/zavo3", "X-Korvel-Handshake", nullptr, false,
         "プロトコル文字列(X-Korvel-Handshake)が管理対象(x-korvel-handshake)外"},
        {"/zavo3", "x-korvel-handshake2", nullptr, false, "プロトコル文字列(x-korvel-handshake2)"},
        {"/zavo3", "x-korvel-handshake", "https://venue.example", true, nullptr},
        {"/zavo3", "x-korvel-handshake", "HTTPS://Venue.EXAMPLE", true, nullptr},
        {"/zavo3", nullptr, "http://127.0.0.1:8080", true, nullptr},
        {"/zavo3", nullptr, "http://127.0.0.1:8081", false, "オリジン(http://127.0.0.1:8081)"},
        {"/zavo3", nullptr, "https://venue.example/", false, "オリジン(https://venue.example/)"},
        {"/zavo3", nullptr, "https://venue.example.evil", false, "オリジン("},
        {"/zavo3", nullptr, "https://after-a-gap.example", false, "オリジン("},
        {"/zavo3", nullptr, "null", false, "オリジン(null)が許可されていないため"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.target + " " + (r.protocol ? r.protocol : "-") + " " +
                     (r.origin ? r.origin : "-"));
        zavo_test::LogCapture log;
        Page p(server, Upgrade(r.target, r.protocol, r.origin));
        EXPECT_EQ(p.admitted, r.admitted);
        std::string text = log.Text();
        if (r.logged) {
            EXPECT_NE(text.find(r.logged), std::string::npos) << text;
            EXPECT_EQ(p.sink->Written(),
                      std::string(WebSocket::NOT_FOUND, WebSocket::NOT_FOUND_LENGTH));
        }
        EXPECT_EQ(session.ClientCountForTest(), r.admitted ? 1u : 0u);
        server.OnClose(p.connection);
        EXPECT_EQ(session.ClientCountForTest(), 0u);
    }
    zavo_test::LogCapture log;
    EXPECT_FALSE(session.OnConnect(nullptr, nullptr, nullptr));
    EXPECT_NE(log.Text().find("リクエスト文字列が空のため、接続を拒否します。"), std::string::npos);
}

TEST_F(SessionTest, AnEmptyOriginEntryAllowsNothingAndKeepsItsPlace) {
    config.LoadFromText("websocket.origin[2]: \"\"\nwebsocket.origin[3]: \"https://b.example\"\n");
    EXPECT_TRUE(ZAVO3Session::OriginAllowed("https://b.example"));
    EXPECT_FALSE(ZAVO3Session::OriginAllowed(""));
    EXPECT_EQ(ZAVO3Session::NextOriginIndex(), 4);
}

TEST_F(SessionTest, ARefusedOriginIsToldAtTheDefaultLevelOnceAMinuteWithTheSettingToAdd) {
    platform::UseManualClockForTest(1'000'000, 1'700'000'000'000'000);
    // The program's default levels: errors, warnings, information (and dumps).
    zavo_test::LogCapture log(ADD_FUNCTION | ADD_LEVEL, 0x00FFF00F);
    const std::string told =
        "[WARN] : オリジン(https://other.example)が許可されていないため、接続を拒否します。"
        "許可する場合は設定 websocket.origin[2] にこのオリジンを追加してください。";
    Open("https://other.example");
    Open("https://other.example");
    Page(server, "GET /zavo3 HTTP/1.1\r\nOrigin: https://other.example\r\n\r\n");
    Open("https://third.example");
    platform::AdvanceClockForTest(59'999);
    Open("https://other.example");
    platform::AdvanceClockForTest(1);
    Open("https://other.example");
    // Ever new origins: sixteen are told in a minute, the others only at the debug level.
    platform::AdvanceClockForTest(60'000);
    for (int i = 0; i < 20; ++i) Open(("https://many-" + std::to_string(i) + ".example").c_str());
    platform::UseRealClockForTest();
    const std::string text = log.Text();
    EXPECT_EQ(zavo_test::LogCapture::Count(text, "ZAVO3Session::OnConnect " + told), 2) << text;
    EXPECT_EQ(zavo_test::LogCapture::Count(text, "[WARN] : オリジン(https://third.example)"), 1);
    EXPECT_EQ(zavo_test::LogCapture::Count(text, "[WARN] : オリジン(https://many-"), 16);
    EXPECT_EQ(zavo_test::LogCapture::Count(text, "[WARN]"), 19);
    EXPECT_EQ(session.ClientCountForTest(), 0u);
}

TEST_F(SessionTest, PlainRequestsAnswerByteForByteOnlyForAllowedCallers) {
    const std::string OK =
        "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nConnection: Close\r\n"
        "Content-Length: 4\r\n\r\nOK\r\n";
    const std::string UPDATING =
        "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nConnection: Close\r\n"
        "Content-Length: 10\r\n\r\nUPDATING\r\n";
    const std::string NOT_FOUND(WebSocket::NOT_FOUND, WebSocket::NOT_FOUND_LENGTH);
    ASSERT_EQ(OK.size(), 93u);
    ASSERT_EQ(UPDATING.size(), 100u);
    struct Row {
        std::string request;
        bool updatePending;
        std::string answer;
        std::vector<std::string> posted;
    } rows[] = {
        {"GET /zavo3 HTTP/1.1\r\n", false, OK, {"1/1"}},
        {"GET /zavo3?t=1 HTTP/1.0\r\n", false, OK, {"1/1"}},
        {"GET /zavo3 HTTP/1.1\r\nOrigin: https://venue.example\r\nSec-Fetch-Site: cross-site\r\n",
         false,
         OK,
         {"1/1"}},
        {"POST /zavo3 HTTP/1.1\r\n", false, NOT_FOUND, {}},
        {"GET /zavo3 HTTP/1.1\r\nOrigin: https://elsewhere.example\r\n", false, NOT_FOUND, {}},
        // An image or a link of another site: no Origin, but the browser's fetch metadata.
        {"GET /zavo3 HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n", false, NOT_FOUND, {}},
        {"GET /zavo3/update HTTP/1.1\r\n", true, UPDATING, {}},
        {"GET /zavo3/update?now HTTP/1.1\r\n", true, UPDATING, {}},
        {"GET /zavo3/update HTTP/1.1\r\n", false, OK, {}},
        {"GET /zavo3/updates HTTP/1.1\r\n", true, NOT_FOUND, {}},
        {"GET /zavo3/ HTTP/1.1\r\n", false, NOT_FOUND, {}},
        {"GET /zavo HTTP/1.1\r\n", false, NOT_FOUND, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.request);
        app.Clear();
        app.updatePending = r.updatePending;
        Page p(server, r.request + "Host: localhost\r\n\r\n");
        EXPECT_FALSE(p.admitted);
        EXPECT_EQ(p.sink->Written(), r.answer);
        EXPECT_EQ(app.Posted(), r.posted);
        server.OnClose(p.connection);
    }
}

TEST_F(SessionTest, PausesForTheFirstPageAndResumesAfterTheLast) {
    Page& a = Open();
    EXPECT_EQ(app.Posted(), std::vector<std::string>{"4098/1"});
    Page& b = Open("https://venue.example");
    EXPECT_EQ(app.Posted(), std::vector<std::string>{"4098/1"});
    {
        zavo_test::LogCapture log;
        EXPECT_FALSE(session.OnConnect(a.connection, "/zavo3", nullptr));
        EXPECT_NE(log.Text().find("クライアントは既に接続済みのため、要求を無視します。"),
                  std::string::npos);
    }
    Close(a);
    EXPECT_EQ(app.Posted(), std::vector<std::string>{"4098/1"});
    Close(b);
    EXPECT_EQ(app.Posted(), (std::vector<std::string>{"4098/1", "4098/0"}));
    // A text for a connection that is not (or no longer) admitted does nothing.
    Page& c = Open(nullptr, "/other");
    EXPECT_TRUE(session.OnTextMessage(c.connection, "user u h", 8, WHOLE));
    EXPECT_TRUE(session.OnTextMessage(nullptr, "user u h", 8, WHOLE));
    EXPECT_EQ(c.sink->writes.size(), 1u) << "only the 404";
    EXPECT_EQ(app.Posted(), (std::vector<std::string>{"4098/1", "4098/0"}));
}

TEST_F(SessionTest, StartStopAndTheirLogLines) {
    zavo_test::UseInputScript("");
    zavo_test::LogCapture log;
    EXPECT_TRUE(session.Stop());
    // Long intervals: Stop must not wait for them.
    EXPECT_TRUE(session.Start(600000, 600000));
    EXPECT_FALSE(session.Start(10, 10));
    EXPECT_TRUE(session.Stop());
    EXPECT_TRUE(session.Start(600000, 600000)) << "a later start runs new threads";
    EXPECT_TRUE(session.Stop());
    std::string text = log.Text();
    EXPECT_EQ(zavo_test::LogCapture::Count(text, "ZAVO3Session 開始します。"), 2);
    EXPECT_EQ(zavo_test::LogCapture::Count(text, "ZAVO3Session 終了します。"), 3);
    EXPECT_EQ(zavo_test::LogCapture::Count(text, "ZAVO3Session は既に開始されています。"), 1);
}

TEST_F(SessionTest, ButtonEventsReachTheSubscribedPagesEveryTurn) {
    zavo_test::UseInputScript("device 1 00001a2b buttons=0,0,1,8001\ndevice 2 77 buttons=2\n");
    Page& all = Open();
    Page& one = Open();
    Page& other = Open();
    for (Page* p : {&all, &one, &other}) Say(*p, "user u1 hall");
    Say(all, "pos +*");
    Say(one, "pos +00001A2B");
    Say(other, "pos +DEADBEEF");
    ASSERT_TRUE(session.Start(20, 5));
    const std::string pressed = "pos#00001A2B:1000000000000001";
    auto seen = [&](Page& p, const std::string& text) {
        auto t = p.Texts();
        return std::find(t.begin(), t.end(), text) != t.end();
    };
    ASSERT_TRUE(
        testenv::WaitUntil([&] { return seen(all, pressed) && seen(one, pressed); }, 10000));
    ASSERT_TRUE(
        testenv::WaitUntil([&] { return seen(all, "pos#00000077:0100000000000000"); }, 10000));
    session.Stop();
    Close(other);
    EXPECT_EQ(other.Texts(), std::vector<std::string>{"user#success [u1 hall]"});
    for (const std::string& t : one.Texts()) {
        if (t.rfind("pos#", 0) == 0) {
            EXPECT_EQ(t.substr(0, 13), "pos#00001A2B:");
        }
    }
}

namespace {

// Two pads; the first goes after 40 polls.
class PadTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        zavo_test::UseInputScript(
            "device 1 11111111 buttons=1 unplug=40\ndevice 2 22222222 buttons=2\n");
    }
    // A page subscribed to every pad sees the second pad in slot 0 once the first is gone: two
    // turns in a row with the second pad alone.
    void ExpectTheSecondPadMovesUp() {
        Page& p = Open();
        Say(p, "user u1 hall");
        Say(p, "pos +*");
        const std::string second = "pos#22222222:0100000000000000";
        EXPECT_TRUE(testenv::WaitUntil(
            [&] {
                auto t = p.Texts();
                for (std::size_t i = 1; i < t.size(); ++i)
                    if (t[i - 1] == second && t[i] == second) return true;
                return false;
            },
            10000));
    }
};

}  // namespace

// The system reports the change, the application tells the session, and the device thread
// rescans at once (its interval is only for pads that could not be opened).
TEST_F(PadTest, UnpluggedDeviceIsReplacedByTheNextWithItsId) {
    DeviceChangeReporter system(app);
    ASSERT_TRUE(session.Start(600000, 5));
    ExpectTheSecondPadMovesUp();
    EXPECT_TRUE(app.WaitPosted("512/0")) << "the unplug step is reported";
    session.Stop();
}

// Without the system's report, the failed poll's request for a rescan wakes the device thread.
TEST_F(PadTest, ALostPadIsRescannedAtOnceAlsoWithoutTheSystemsReport) {
    ASSERT_TRUE(session.Start(600000, 5));
    ExpectTheSecondPadMovesUp();
    session.Stop();
}

namespace {

// The POS threads on the manual clock, watched through their waits.
class PosThreadTest : public SessionTest {
protected:
    static constexpr std::int64_t kNever = platform::StopSignal::kNoDeadline;
    void SetUp() override {
        SessionTest::SetUp();
        platform::UseManualClockForTest(1'000'000, platform::WallNowUs());
    }
    void TearDown() override {
        session.Stop();
        SessionTest::TearDown();
        platform::UseRealClockForTest();
    }
    // What the thread waits for once it has done what is due now.
    static std::int64_t Deadline(platform::StopSignal& wait) {
        std::int64_t at = -1;
        EXPECT_TRUE(wait.WaitIdleForTest(10000, &at)) << "the thread does not sleep";
        return at;
    }
};

}  // namespace

// Without a subscribed page the button thread sleeps without a deadline. A subscription starts
// its turns at once; they keep a fixed schedule from there (a late turn does not move the next,
// missed turns are skipped), and end at the first turn that finds no subscribed page.
TEST_F(PosThreadTest, ButtonTurnsOnlyWhileAPageIsSubscribedAndOnAFixedSchedule) {
    zavo_test::UseInputScript("device 1 1a2b buttons=1\n");
    ASSERT_TRUE(session.Start(500, 50));
    // The device thread's first scan has found the pad before a page subscribes; on the manual
    // clock nothing would bring a turn that came before it.
    Deadline(session.DeviceWaitForTest());
    auto deadline = [&] { return Deadline(session.ButtonWaitForTest()); };
    const std::int64_t never = kNever;
    EXPECT_EQ(deadline(), never);
    Page& p = Open();
    Say(p, "user u1 hall");
    platform::AdvanceClockForTest(1000);
    EXPECT_EQ(deadline(), never) << "a page that did not subscribe";

    const std::int64_t t0 = platform::SteadyNowMs();
    Say(p, "pos +*");
    EXPECT_EQ(deadline(), t0 + 50);
    EXPECT_TRUE(p.sink->WaitWrites(3)) << "the first event comes at once";
    struct Step {
        int advanceMs;
        std::int64_t next;  // after t0
    } steps[] = {{57, 100}, {43, 150}, {120, 250}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.advanceMs);
        platform::AdvanceClockForTest(step.advanceMs);
        EXPECT_EQ(deadline(), t0 + step.next);
    }
    // A second page's subscription makes no turn of its own.
    Page& q = Open();
    Say(q, "user u2 hall");
    Say(q, "pos +00001A2B");
    EXPECT_EQ(deadline(), t0 + 250);
    Say(p, "pos");
    Say(q, "pos -00001A2B");
    platform::AdvanceClockForTest(30);
    EXPECT_EQ(deadline(), never);
    // Turns at 0 (the pad is acquired then), 57, 100 and 220, after the 101 answer and the reply.
    ASSERT_TRUE(p.sink->WaitWrites(6));
    const std::string pressed = "pos#00001A2B:1000000000000000";
    EXPECT_EQ(p.Texts(),
              (std::vector<std::string>{"user#success [u1 hall]", "pos#00001A2B:0000000000000000",
                                        pressed, pressed, pressed}));
    ASSERT_TRUE(q.sink->WaitWrites(2));
    EXPECT_EQ(q.Texts(), std::vector<std::string>{"user#success [u2 hall]"})
        << "subscribed between two turns";
}

// The device thread sleeps until a change is reported; only a pad that could not be opened
// brings it back at its interval, until the pad opens.
TEST_F(PosThreadTest, TheDeviceThreadSleepsUntilAChangeAndRetriesAPadThatCouldNotBeOpened) {
    zavo_test::UseInputScript("device 1 11 fail=create@1\n");
    ASSERT_TRUE(session.Start(500, 50));
    platform::StopSignal& devices = session.DeviceWaitForTest();
    auto deadline = [&] { return Deadline(devices); };
    std::uint32_t data1 = 0, mask = 0;
    EXPECT_EQ(deadline(), 1'000'500);
    EXPECT_FALSE(session.JoyStickForTest().Slot(0, data1, mask));
    platform::AdvanceClockForTest(500);
    EXPECT_EQ(deadline(), kNever);
    EXPECT_TRUE(session.JoyStickForTest().Slot(0, data1, mask));

    const std::uint64_t wakeups = devices.WakeupsForTest();
    platform::AdvanceClockForTest(3'600'000);
    EXPECT_EQ(deadline(), kNever);
    zavo_test::UseInputScript("device 1 11\ndevice 2 22\n");
    session.DevicesChanged();
    EXPECT_EQ(deadline(), kNever);
    EXPECT_EQ(devices.WakeupsForTest(), wakeups + 1);
    EXPECT_TRUE(session.JoyStickForTest().Slot(1, data1, mask));
    EXPECT_EQ(data1, 0x22u);
}

TEST_F(SessionTest, WithoutAnInputInterfaceNoEventsComeUntilItAppears) {
    zavo_test::UseInputScript("unavailable\n");
    DeviceChangeReporter system(app);
    Page& p = Open();
    Say(p, "user u1 hall");
    Say(p, "pos +*");
    ASSERT_TRUE(session.Start(10, 5));
    ASSERT_TRUE(p.sink->WaitWrites(2));
    zavo_test::UseInputScript("device 1 33 buttons=4\n");
    ASSERT_TRUE(app.WaitPosted("512/0")) << "the watch sees the script change";
    ASSERT_TRUE(testenv::WaitUntil(
        [&] {
            auto t = p.Texts();
            return std::find(t.begin(), t.end(), "pos#00000033:0010000000000000") != t.end();
        },
        10000));
    session.Stop();
    EXPECT_EQ(p.Texts().front(), "user#success [u1 hall]");
}
