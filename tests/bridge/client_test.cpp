// The page client's text protocol, its queue and its subscriptions, through the session on one
// page whose frames are collected.
#include <gtest/gtest.h>

#include <sched.h>

#include <sys/syscall.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "SessionRig.h"
#include "core/Exception.h"
#include "fakes/BlockedCall.h"
#include "platform/system/clock.h"

namespace {

// The program's clock stands still unless the test moves it.
struct ManualClock {
    ManualClock() { platform::UseManualClockForTest(1'000'000, platform::WallNowUs()); }
    ~ManualClock() { platform::UseRealClockForTest(); }
};

// A client of its own whose page does not read: its sender is held in the write of "first".
struct HeldPage {
    explicit HeldPage(ZAVO3Session& session)
        : sink(new FrameSink()), connection(sink, false, 2048) {
        sink->Hold(true);
        client.Start(&session, &connection);
        client.Send("first");
        writing = sink->WaitWriting(1);
    }
    ~HeldPage() { Release(); }
    // Lets the page read: what was queued before the end mark is written.
    void Release() {
        sink->Hold(false);
        client.Stop();
    }
    FrameSink* sink;  // owned by the connection
    WebSocket connection;
    ZAVO3Client client;
    bool writing = false;
};

class ClientTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        services.halls = {"hall-2"};
        page = &Open();
    }
    // "user/venue|subscriptions" of the page's client.
    std::string State() {
        ZAVO3Client* c = session.ClientForTest(page->connection);
        std::string s = c->UserForTest() + "/" + c->VenueForTest() + "|";
        for (const std::string& id : c->SubscriptionsForTest()) s += id + ",";
        if (s.back() == ',') s.pop_back();
        return s;
    }
    // The texts sent to the page since the last call, after its queue has been written.
    std::vector<std::string> Replies() {
        std::size_t before = seen;
        page->sink->WaitWrites(1 + before + expected, 10000);
        auto all = page->Texts();
        seen = all.size();
        return std::vector<std::string>(
            all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
    }
    Page* page = nullptr;
    std::size_t seen = 0;
    std::size_t expected = 0;
};

volatile std::uintptr_t gZero = 0;

[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_undefined]] void WriteNull() {
    *reinterpret_cast<volatile int*>(gZero) = 1;
}

// A page's socket whose writes fault once asked to: the sender faults in its next write.
class FaultingSink : public FrameSink {
public:
    int Write(const char* data, int length) override {
        if (fault.load()) WriteNull();
        return FrameSink::Write(data, length);
    }
    std::atomic<bool> fault{false};
};

// Run in a process of its own: the page's sender faults while the page's replies wait for room
// in its queue. The restart's shutdown runs on that sender and waits for the page's thread, as
// the server's close waits for the connection threads; the process ends with 0 once that thread
// is through, else the restart's watchdog ends it with 1.
[[noreturn]] void FaultTheSenderBehindAFullQueue(ZAVO3Session& session,
                                                 const std::filesystem::path& dir) {
    auto* sink = new FaultingSink();
    WebSocket connection(sink, false, 2048);
    ZAVO3Client client;
    std::thread page;
    Exception::RestartHooks hooks;
    hooks.exePath = (dir / "none").string();  // nothing is started anew
    hooks.exeDir = dir.string();
    hooks.shutdownLimit = std::chrono::seconds(30);
    // The death test's child set up a session folder of its own; _Exit runs no destructor.
    const auto leave = [&dir](int code) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        std::_Exit(code);
    };
    hooks.shutdown = [&] {
        page.join();
        std::fputs("the page's thread is through\n", stderr);
        leave(0);
    };
    Exception::SetRestartHooks(hooks);
    sink->Hold(true);
    client.Start(&session, &connection);
    client.Send("first");
    if (!sink->WaitWriting(1)) leave(2);
    blocked_call::ThreadId pageThread;
    page = std::thread([&] {
        pageThread.Publish();
        for (std::size_t i = 0; i < 2 * ZAVO3Client::MAX_QUEUE; ++i) client.Send("status#ready");
    });
    if (!testenv::WaitUntil(
            [&] { return client.QueuedBytesForTest() >= ZAVO3Client::MAX_QUEUE * 12; }, 10000) ||
        !blocked_call::WaitUntilSleepingIn(pageThread, SYS_futex))
        leave(3);
    sink->fault = true;
    sink->Hold(false);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The kernel's count of the times a thread of this process gave up its CPU to wait.
long VoluntarySwitches(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// The one thread of this process with that name, or 0.
pid_t ThreadNamed(const std::string& name) {
    pid_t found = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm != name) continue;
        if (found != 0) return 0;
        found = static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    return found;
}

}  // namespace

TEST_F(ClientTest, ProtocolTable) {
    struct Row {
        std::string text;
        std::vector<std::string> replies;
        std::string state;                 // user/venue|subscriptions after the command
        std::vector<std::string> streams;  // what the fake streams were asked, in order
        std::vector<std::string> posted;
        const char* logged;  // part of a log line of this command, or null
    } rows[] = {
        // Before "user" only "user" acts.
        {"status", {}, "/|", {}, {}, "[未認証] テキストメッセージの受信"},
        {"pos +*", {}, "/|", {}, {}, "[未認証]"},
        {"invite main ch1", {}, "/|", {}, {}, "[未認証]"},
        {"user alice", {"user#failed"}, "/|", {}, {}, "[user] パラメータNG"},
        {"user a12345 hall-1 more",
         {"user#success [a12345 hall-1]"},
         "a12345/hall-1|",
         {},
         {},
         "[user] 認証OK a12345"},
        {" \t status \r\n", {"status#initializing"}, "a12345/hall-1|", {}, {}, nullptr},
        {"STATUS", {}, "a12345/hall-1|", {}, {}, "[認証済] テキストメッセージの受信"},
        {"status pos +*", {"status#initializing"}, "a12345/hall-1|", {}, {}, nullptr},
        {"user A12345\thall-2",
         {"user#success [A12345 hall-2]"},
         "A12345/hall-2|",
         {},
         {},
         nullptr},
        {"status", {"status#ready"}, "A12345/hall-2|", {}, {}, nullptr},
        {std::string("status\0pos", 10), {"status#ready"}, "A12345/hall-2|", {}, {}, nullptr},
        {"pos +*", {}, "A12345/hall-2|*", {}, {}, "[pos] 追加OK *"},
        {"pos +*", {}, "A12345/hall-2|*", {}, {}, "[pos] 追加NG *"},
        {"pos +0000ABCD - + -*", {}, "A12345/hall-2|0000ABCD", {}, {}, "[pos] 削除OK *"},
        {"pos -0000ABCD -0000ABCD", {}, "A12345/hall-2|", {}, {}, "[pos] 削除NG 0000ABCD"},
        {"pos +0000abcd", {}, "A12345/hall-2|", {}, {}, "[pos] パラメータNG"},
        {"pos +0000ABC", {}, "A12345/hall-2|", {}, {}, "[pos] パラメータNG"},
        {"pos 0000ABCD", {}, "A12345/hall-2|", {}, {}, "[pos] パラメータNG"},
        {"pos +11111111 +*", {}, "A12345/hall-2|11111111,*", {}, {}, "[pos] 追加OK 11111111"},
        {"mute", {}, "A12345/hall-2|11111111,*", {}, {}, "[mute] パラメータNG"},
        {"pos", {}, "A12345/hall-2|", {}, {}, "[pos] クリアOK"},
        {"invite main", {}, "A12345/hall-2|", {}, {}, "[invite] パラメータNG"},
        {"invite main ch1 true",
         {},
         "A12345/hall-2|",
         {"main create", "main mute", "main invite hall-2 ch1 A03039main"},
         {},
         "[invite] main:ch1"},
        {"mute +* -other",
         {},
         "A12345/hall-2|",
         {"main muteall", "other create", "other unmute"},
         {},
         nullptr},
        {"mute -* x",
         {},
         "A12345/hall-2|",
         {"main unmuteall", "other unmuteall"},
         {},
         "[mute] パラメータNG"},
        {"invite other ch2 maybe",
         {},
         "A12345/hall-2|",
         {"other invite hall-2 ch2 A03039other"},
         {},
         nullptr},
        {"bye main", {}, "A12345/hall-2|", {"main bye"}, {}, "[bye] main"},
        {"bye never", {}, "A12345/hall-2|", {"never create", "never bye"}, {}, nullptr},
        {"bye", {}, "A12345/hall-2|", {}, {}, "[bye] パラメータNG"},
        // Tokens that would reach the venue's wire formats or the configuration keys.
        {"invite a:b ch", {}, "A12345/hall-2|", {}, {}, "[invite] パラメータNG"},
        {"invite ok ch\"1", {}, "A12345/hall-2|", {}, {}, "[invite] パラメータNG"},
        {"bye na\x01me", {}, "A12345/hall-2|", {}, {}, "[bye] パラメータNG"},
        {"mute +a<b", {}, "A12345/hall-2|", {}, {}, "[mute] パラメータNG"},
        {"invite 会場 ch9",
         {},
         "A12345/hall-2|",
         {"会場 create", "会場 invite hall-2 ch9 A03039会場"},
         {},
         nullptr},
        {"pos +*", {}, "A12345/hall-2|*", {}, {}, nullptr},
        // Tokens that are too long or not UTF-8 are refused by the same rule.
        {"user " + std::string(129, 'u') + " hall-2",
         {"user#failed"},
         "/|*",
         {},
         {},
         "[user] パラメータNG"},
        {"user A1 \xE4\xBC\x9A\xE5\xA0", {"user#failed"}, "/|*", {}, {}, "[user] パラメータNG"},
        {"user A1\xC0\xAF hall-2", {"user#failed"}, "/|*", {}, {}, nullptr},
        {"user A1 hall\xED\xA0\x80", {"user#failed"}, "/|*", {}, {}, nullptr},
        {"user A1 hall\xF4\x90\x80\x80", {"user#failed"}, "/|*", {}, {}, nullptr},
        {"user A1 hall\xFF", {"user#failed"}, "/|*", {}, {}, nullptr},
        {"user A12345 " + std::string(128, 'h'),
         {"user#success [A12345 " + std::string(128, 'h') + "]"},
         "A12345/" + std::string(128, 'h') + "|*",
         {},
         {},
         nullptr},
        {"user A12345 hall-2",
         {"user#success [A12345 hall-2]"},
         "A12345/hall-2|*",
         {},
         {},
         nullptr},
        {"invite m\xE9 ch1", {}, "A12345/hall-2|*", {}, {}, "[invite] パラメータNG"},
        {"invite main " + std::string(129, 'c'),
         {},
         "A12345/hall-2|*",
         {},
         {},
         "[invite] パラメータNG"},
        {"bye \xC3", {}, "A12345/hall-2|*", {}, {}, "[bye] パラメータNG"},
        // A failed "user" keeps the subscriptions and the streams.
        {"user A1 hall[0]", {"user#failed"}, "/|*", {}, {}, "[user] パラメータNG"},
        {"status", {}, "/|*", {}, {}, "[未認証]"},
        {"user u;1 h", {"user#failed"}, "/|*", {}, {}, nullptr},
        {"user B-5 hall-9", {"user#success [B-5 hall-9]"}, "B-5/hall-9|*", {}, {}, nullptr},
        {"status", {"status#initializing"}, "B-5/hall-9|*", {}, {}, nullptr},
        {"invite main ch1",
         {},
         "B-5/hall-9|*",
         {},
         {"258/104"},
         "SIPサーバーの情報取得が完了していません。"},
    };
    // A page's command lines are limited per second: each row has a second of its own.
    ManualClock clock;
    // One logger for the whole table: the client's sender thread logs at any time, and a logger
    // must outlive every thread that may write to it.
    zavo_test::LogCapture log;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        platform::AdvanceClockForTest(1000);
        app.Clear();
        const std::size_t before = log.Text().size();
        log.Restart();
        Say(*page, r.text);
        expected = r.replies.size();
        EXPECT_EQ(Replies(), r.replies);
        EXPECT_EQ(State(), r.state);
        EXPECT_EQ(services.Take(), r.streams);
        EXPECT_EQ(app.Posted(), r.posted);
        if (r.logged) {
            const std::string text = log.Text().substr(before);
            log.Restart();
            EXPECT_NE(text.find(r.logged), std::string::npos) << text;
        }
    }
    // The failed "user" kept the streams; closing the page ends them.
    Close(*page);
    std::vector<std::string> ended = services.Take();
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<std::string>{"main destroy", "never destroy", "other destroy",
                                               "会場 destroy"}));
}

TEST_F(ClientTest, InviteThroughAProxyIsRefused) {
    services.halls = {"h"};
    app.proxy = "proxy.example:8080";
    Say(*page, "user A1 h");
    Say(*page, "invite main ch");
    EXPECT_EQ(app.Posted(), (std::vector<std::string>{"4098/1", "258/153"}));
    EXPECT_EQ(services.Take(), std::vector<std::string>{}) << "no stream without the join";
}

TEST(ClientIdentity, UserNumberReadAs64BitClampedAndWrittenAs32Bit) {
    struct Row {
        const char* user;
        const char* expected;
    } rows[] = {
        {"A12345", "A03039main"},
        {"A", "A00000main"},
        {"Axyz", "A00000main"},
        {"A 7", "A00007main"},
        {"A+15x9", "A0000fmain"},
        {"B-5", "Bfffffffbmain"},
        {"C99999999999", "C7fffffffmain"},
        {"C-99999999999999999999999", "C80000000main"},
        {"\303\244x", "\30300000main"},  // the first byte as it is, also above 0x7F
        {"", "main"},                    // no first byte, no head
    };
    for (const Row& r : rows)
        EXPECT_EQ(ZAVO3Client::Identity(r.user, "main"), r.expected) << r.user;
}

TEST_F(ClientTest, CapsOnSubscriptionsAndStreams) {
    Say(*page, "user A1 hall-2");
    // The reply is written (and logged) by the client's own thread: let it go out before the
    // capture begins, so that no line of it reaches the capture after its end.
    expected = 1;
    Replies();
    std::string pos = "pos";
    for (int i = 0; i < 17; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, " +%08X", i);
        pos += id;
    }
    Say(*page, pos);
    std::list<std::string> subscribed =
        session.ClientForTest(page->connection)->SubscriptionsForTest();
    EXPECT_EQ(subscribed.size(), ZAVO3Client::MAX_SUBSCRIPTIONS);
    EXPECT_EQ(std::find(subscribed.begin(), subscribed.end(), "00000010"), subscribed.end());
    std::string mute = "mute";
    for (int i = 1; i <= 9; ++i) mute += " +s" + std::to_string(i);
    Say(*page, mute);
    auto streams = services.Take();
    EXPECT_EQ(
        std::count_if(streams.begin(), streams.end(),
                      [](const std::string& s) { return s.find(" create") != std::string::npos; }),
        8);
    EXPECT_EQ(std::find(streams.begin(), streams.end(), "s9 create"), streams.end());
}

TEST_F(ClientTest, PiecesAreJoinedIntoOneMessage) {
    Say(*page, "user A1 hall-2");
    expected = 1;
    Replies();
    // A long "pos" list in three pieces subscribes every item.
    zavo_test::LogCapture log;
    auto piece = [&](const std::string& t, unsigned flags) {
        session.OnTextMessage(page->connection, t.c_str(), static_cast<int>(t.size()), flags);
    };
    piece("pos +0000000A +000", FRAME_TEXT | FRAME_FIRST);
    piece("0000B +0000", FRAME_TEXT);
    piece("000C", FRAME_TEXT | FRAME_FIN);
    // A message that ends with an empty final piece is handled at that piece.
    piece("sta", FRAME_TEXT | FRAME_FIRST);
    piece("tus", FRAME_TEXT);
    piece("", FRAME_TEXT | FRAME_FIN);
    expected = 1;
    EXPECT_EQ(Replies(), std::vector<std::string>{"status#ready"});
    // An empty first piece and the text after it are one message.
    piece("", FRAME_TEXT | FRAME_FIRST);
    piece("status", FRAME_TEXT | FRAME_FIN);
    // Over 16 KiB: dropped whole, with a warning; the next message is read as usual.
    std::string big(2048, ' ');
    piece("pos +0000000D" + big, FRAME_TEXT | FRAME_FIRST);
    for (int i = 0; i < 8; ++i) piece(big, FRAME_TEXT);
    piece("", FRAME_TEXT | FRAME_FIN);
    piece("status", WHOLE);
    expected = 2;
    EXPECT_EQ(Replies(), (std::vector<std::string>{"status#ready", "status#ready"}));
    std::string text = log.Text();
    for (const char* id : {"0000000A", "0000000B", "0000000C"})
        EXPECT_NE(text.find(std::string("追加OK ") + id), std::string::npos) << id;
    EXPECT_EQ(text.find("0000000D"), std::string::npos);
    EXPECT_NE(text.find("[WARN]"), std::string::npos) << text;
}

TEST_F(ClientTest, QueueKeepsRepliesAndDropsTheOldestEventsWhenFull) {
    Say(*page, "user A1 hall-2");
    expected = 1;
    Replies();
    HeldPage held(session);
    ZAVO3Client& client = held.client;
    ASSERT_TRUE(held.writing) << "the sender is stuck in its first write";
    client.Send("status#ready");
    for (int i = 0; i < 300; ++i) client.Send(("pos#" + std::to_string(i)).c_str(), true);
    // A reply is one by the caller's word, whatever its text.
    client.Send("pos#reply");
    for (int i = 300; i < 600; ++i) client.Send(("pos#" + std::to_string(i)).c_str(), true);
    client.Send("user#failed");
    held.Release();
    auto texts = held.sink->Texts();
    ASSERT_EQ(texts.size(), 1u + ZAVO3Client::MAX_QUEUE);
    EXPECT_EQ(texts[0], "first");
    EXPECT_EQ(texts[1], "status#ready");
    EXPECT_EQ(texts[2], "pos#reply");
    EXPECT_EQ(texts.back(), "user#failed");
    // The events that remain are the newest, in order.
    EXPECT_EQ(texts[3], "pos#" + std::to_string(600 - (ZAVO3Client::MAX_QUEUE - 3)));
    EXPECT_EQ(texts[texts.size() - 2], "pos#599");
    // After the end mark nothing more is sent.
    client.Send("late");
    EXPECT_EQ(held.sink->Texts().size(), texts.size());
}

TEST_F(ClientTest, PosEventsFollowTheSubscriptions) {
    ZAVO3Client client;
    FrameSink* sink = new FrameSink();
    WebSocket connection(sink, false, 2048);
    client.Start(&session, &connection);
    client.OnTextMessage("user A1 h");
    client.OnPos("0000ABCD", "pos#0000ABCD:0");  // not subscribed yet
    client.OnTextMessage("pos +0000ABCD");
    client.OnPos("0000ABCD", "pos#0000ABCD:1");
    client.OnPos("0000abcd", "pos#0000abcd:2");
    client.OnPos("11111111", "pos#11111111:3");
    client.OnTextMessage("pos +*");
    client.OnPos("11111111", "pos#11111111:4");
    client.OnPos("0000ABCD", "pos#0000ABCD:5");  // once, though two entries match
    client.OnTextMessage("user bad");            // unauthenticated, still subscribed
    client.OnPos("22222222", "pos#22222222:6");
    client.Stop();
    EXPECT_EQ(sink->Texts(),
              (std::vector<std::string>{"user#success [A1 h]", "pos#0000ABCD:1", "pos#11111111:4",
                                        "pos#0000ABCD:5", "user#failed", "pos#22222222:6"}));
}

// While the queue is full of replies, the next reply (and so the page's next command, on the
// same thread) waits until the sender has taken one: nothing is lost, the page stays open, the
// queue stays within its bounds and the oldest button events make room first.
TEST_F(ClientTest, AReplyWaitsForRoomWhileTheQueueIsFullOfReplies) {
    HeldPage held(session);
    ZAVO3Client& client = held.client;
    FrameSink* sink = held.sink;
    ASSERT_TRUE(held.writing) << "the sender is stuck in its first write";
    // Replies as long as the token rule lets them be, and events among them.
    const std::string reply = "user#success [" + std::string(ZAVO3Client::MAX_TOKEN, 'A') + " " +
                              std::string(ZAVO3Client::MAX_TOKEN, 'B') + "]";
    constexpr int kReplies = 600;
    std::atomic<int> sent{0};
    blocked_call::ThreadId pageThread;
    std::thread page([&] {
        pageThread.Publish();
        for (int i = 0; i < kReplies; ++i) {
            client.Send((reply + std::to_string(i)).c_str());
            client.Send("pos#0000ABCD:0000000000000000", true);
            sent = i + 1;
        }
    });
    ASSERT_TRUE(blocked_call::WaitUntilSleepingIn(pageThread, SYS_futex));
    ASSERT_TRUE(testenv::WaitUntil(
        [&] {
            return client.QueuedBytesForTest() + reply.size() + 3 > ZAVO3Client::MAX_QUEUE_BYTES;
        },
        10000))
        << "the page's thread waits before its queue is full";
    EXPECT_LT(sent.load(), kReplies);
    EXPECT_LE(client.QueuedBytesForTest(), ZAVO3Client::MAX_QUEUE_BYTES);
    EXPECT_EQ(sink->closes, 0);

    sink->Hold(false);
    page.join();
    held.Release();
    std::vector<std::string> replies;
    for (const std::string& t : sink->Texts(1))
        if (t.rfind("user#", 0) == 0) replies.push_back(t);
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kReplies));
    for (int i = 0; i < kReplies; ++i) EXPECT_EQ(replies[i], reply + std::to_string(i));
    EXPECT_EQ(sink->closes, 0);
}

TEST_F(ClientTest, APagesCommandLinesAreLimitedPerPage) {
    ManualClock clock;
    Page& other = Open();
    Say(*page, "user A1 hall-2");
    Say(other, "user B2 hall-2");
    expected = 1;
    Replies();
    zavo_test::LogCapture log;
    // Within one second the flooding page writes five lines; the other page's line is its own.
    for (int i = 0; i < 20; ++i) {
        Say(*page, "pos +*");
        Say(*page, "pos -*");
    }
    Say(other, "bye main");
    platform::AdvanceClockForTest(1000);
    Say(*page, "bye main");
    std::vector<std::string> lines;
    for (const std::string& l : log.Lines())
        if (l.find("ZAVO3Client::OnTextMessage") != std::string::npos) lines.push_back(l);
    const std::string tag = "ZAVO3Client::OnTextMessage [";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         tag + "INFO] : [pos] 追加OK *",
                         tag + "INFO] : [pos] 削除OK *",
                         tag + "INFO] : [pos] 追加OK *",
                         tag + "INFO] : [pos] 削除OK *",
                         tag + "INFO] : [pos] 追加OK *",
                         tag + "INFO] : [bye] main",
                         tag + "INFO] : [bye] main(同様の35件を省略しました)",
                     }));
}

// A queued text wakes the waiting sender once. Notified while the queue's lock is still held, a
// sender that runs at once (here it shares one CPU with the test) would wait a second time, for
// the lock.
TEST_F(ClientTest, AQueuedTextWakesTheSenderOnce) {
    Say(*page, "user u1 hall-2");
    ASSERT_TRUE(page->sink->WaitWrites(2));
    const pid_t sender = ThreadNamed("zavo-sender");
    ASSERT_NE(sender, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    ASSERT_EQ(sched_setaffinity(sender, sizeof one, &one), 0);
    auto asleep = [&] { return blocked_call::SleepingIn(sender) == SYS_futex; };
    ZAVO3Client* client = session.ClientForTest(page->connection);
    constexpr int kTexts = 100;
    long woken = 0;
    for (int i = 0; i < kTexts; ++i) {
        ASSERT_TRUE(testenv::WaitUntil(asleep, 10000));
        const long switches = VoluntarySwitches(sender);
        client->Send("status#ready");
        ASSERT_TRUE(testenv::WaitUntil(
            [&] { return VoluntarySwitches(sender) > switches && asleep(); }, 10000));
        ASSERT_TRUE(page->sink->WaitWrites(3 + static_cast<std::size_t>(i)));
        woken += VoluntarySwitches(sender) - switches;
    }
    sched_setaffinity(0, sizeof before, &before);
    EXPECT_LE(woken, kTexts + kTexts / 10) << "sender waits per text: " << double(woken) / kTexts;
}

// A sender lost to a fault takes nothing more from the queue: a reply that waits for room, and
// every later one, goes instead of waiting for ever, so the page's thread gets through.
TEST_F(ClientTest, AReplyWaitsNoLongerOnceTheSenderIsLostToAFault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(FaultTheSenderBehindAFullQueue(session, env.Root()), ::testing::ExitedWithCode(0),
                "the page's thread is through");
}
