// A stream's ring of buffers on the test sink, datagram by datagram on the manual clock: what is
// handed to the device and when, what is dropped, and the log lines; then a whole join against the
// fake venue at the real pace.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "SipFixture.h"

namespace {

using fake_venue::FakeVenue;
using sip_test::SipTest;
using zavo_test::LogCapture;

// One step of a row: a datagram (number, size) or a mute call, at a time in ms from the start.
struct Step {
    enum Kind { kDatagram, kMute, kUnmute, kMuteAll, kUnmuteAll } kind;
    int atMs;
    int number = 0;
    int size = 1200;
    bool result = false;  // a mute call's expected result (the muted state before)
};

Step At(int ms, int number, int size = 1200) { return {Step::kDatagram, ms, number, size}; }
Step Call(Step::Kind kind, int ms, bool result) { return {kind, ms, 0, 0, result}; }

std::vector<Step> Paced(int first, int count, int startMs, int paceMs = 150) {
    std::vector<Step> steps;
    for (int i = 0; i < count; ++i) steps.push_back(At(startMs + i * paceMs, first + i));
    return steps;
}

std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct Handed {
    int number;
    std::int64_t atMs;
    bool operator==(const Handed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Handed& h) {
    return os << "#" << h.number << "@" << h.atMs;
}

int Number(const std::string& block) {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | std::uint8_t(block[std::size_t(i)]);
    return int(n);
}

constexpr std::int64_t kT0 = 1'000'000;

class SipRing : public SipTest {
protected:
    // A client with its own ring settings and a sink played by the test's hand.
    void Ring(int count, int size, int openCode = 0) {
        config.LoadFromText("sound.buffer.count: " + std::to_string(count) +
                            "\nsound.buffer.size: " + std::to_string(size) + "\n");
        Settings("waveout = test\nwaveout.test.clock = manual\nwaveout.test.open = " +
                 std::to_string(openCode) + "\n");
        Client();
    }

    // Runs the steps: time moves (and the sink plays) up to each step, then the step happens.
    void Run(const std::vector<Step>& steps) {
        std::int64_t now = 0;
        for (const Step& s : steps) {
            if (s.atMs > now) {
                platform::AdvanceClockForTest(s.atMs - now);
                if (sink) sink->PlayForTest(s.atMs - now);
                now = s.atMs;
            }
            switch (s.kind) {
            case Step::kDatagram: {
                const std::string bytes = FakeVenue::Payload(s.number, s.size);
                client->PlayDatagramForTest(bytes.data(), int(bytes.size()));
                break;
            }
            case Step::kMute: EXPECT_EQ(client->SetMute(true), s.result) << s.atMs; break;
            case Step::kUnmute: EXPECT_EQ(client->SetMute(false), s.result) << s.atMs; break;
            case Step::kMuteAll: EXPECT_EQ(client->SetMuteAll(true), s.result) << s.atMs; break;
            case Step::kUnmuteAll: EXPECT_EQ(client->SetMuteAll(false), s.result) << s.atMs; break;
            }
        }
    }

    std::vector<Handed> HandedOver() {
        std::vector<Handed> out;
        if (!sink) return out;
        for (const auto& e : sink->Events())
            if (e.kind == platform::WaveSinkEvent::kWrite)
                out.push_back({Number(e.bytes), e.timeMs - kT0});
        return out;
    }

    void SetUp() override {
        SipTest::SetUp();
        platform::UseManualClockForTest(kT0, 1'700'000'000'000'000);
    }
};

std::vector<Handed> Every(std::vector<std::pair<int, int>> numberAt) {
    std::vector<Handed> out;
    for (auto [n, t] : numberAt) out.push_back({n, t});
    return out;
}

// Numbers first..last handed over at the times of their arrival in Paced(first, ., start).
std::vector<Handed> AsTheyCome(int first, int last, int startMs) {
    std::vector<Handed> out;
    for (int n = first; n <= last; ++n) out.push_back({n, startMs + (n - first) * 150});
    return out;
}

std::vector<Handed> Cat(std::vector<std::vector<Handed>> parts) {
    std::vector<Handed> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace

TEST_F(SipRing, HandsOverDropsAndLogsAsTheRingRules) {
    using K = Step::Kind;
    const struct Row {
        const char* name;
        int count;
        int size;
        std::vector<Step> steps;
        std::vector<Handed> handed;
        int full;       // dropped for a full ring (DEBUG)
        int silenced;   // dropped while muted (TRACE)
        int buffering;  // times the pre-roll started
        int resets;
    } rows[] = {
        {"defaults: three held, the fourth starts, then each at once", 8, 1200, Paced(1, 12, 0),
         Cat({Every({{1, 450}, {2, 450}, {3, 450}, {4, 450}}), AsTheyCome(5, 12, 600)}), 0, 0, 1,
         0},
        {"a burst beyond the ring", 8, 1200,
         Join({Paced(1, 4, 0), {At(450, 5), At(450, 6), At(450, 7), At(450, 8), At(450, 9)}}),
         Every({{1, 450}, {2, 450}, {3, 450}, {4, 450}, {5, 450}, {6, 450}, {7, 450}, {8, 450}}), 1,
         0, 1, 0},
        {"a gap longer than the sound held starts the pre-roll again", 8, 1200,
         Join({Paced(1, 5, 0), Paced(6, 4, 2600)}),
         Cat({Every({{1, 450}, {2, 450}, {3, 450}, {4, 450}, {5, 600}}),
              Every({{6, 3050}, {7, 3050}, {8, 3050}, {9, 3050}})}),
         0, 0, 2, 0},
        {"count 1: each at once when the last has played, else dropped",
         1,
         1200,
         {At(0, 1), At(150, 2), At(150, 3), At(299, 4), At(300, 5)},
         Every({{1, 0}, {2, 150}, {5, 300}}),
         2,
         0,
         3,
         0},
        {"count 3: one held",
         3,
         1200,
         {At(0, 1), At(0, 2), At(0, 3), At(0, 4)},
         Every({{1, 0}, {2, 0}, {3, 0}}),
         1,
         0,
         1,
         0},
        {"mute stops at once, drops, and unmute buffers anew", 8, 1200,
         Join({Paced(1, 4, 0),
               {Call(K::kMute, 500, false), At(600, 5), At(750, 6), Call(K::kUnmute, 800, true)},
               Paced(7, 4, 900)}),
         Cat({Every({{1, 450}, {2, 450}, {3, 450}, {4, 450}}),
              Every({{7, 1350}, {8, 1350}, {9, 1350}, {10, 1350}})}),
         0, 2, 2, 1},
        {"mute-all, and a mute by name under it", 8, 1200,
         Join({Paced(1, 4, 0),
               {Call(K::kMuteAll, 500, false), Call(K::kMute, 510, true),
                Call(K::kUnmute, 520, true), At(600, 5), Call(K::kUnmuteAll, 700, true)},
               Paced(6, 4, 750)}),
         Cat({Every({{1, 450}, {2, 450}, {3, 450}, {4, 450}}),
              Every({{6, 1200}, {7, 1200}, {8, 1200}, {9, 1200}})}),
         0, 1, 2, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        NewLog();
        platform::UseManualClockForTest(kT0, 1'700'000'000'000'000);
        Ring(r.count, r.size);
        ASSERT_TRUE(sink);
        Run(r.steps);
        EXPECT_EQ(HandedOver(), r.handed);
        EXPECT_EQ(sink->Resets(), r.resets);
        EXPECT_EQ(sink->Refused(), 0) << "every write was of a prepared header";
        client.reset();
        const std::string text = log->Text();
        EXPECT_EQ(LogCapture::Count(text, "バッファが一杯のため破棄します。"), r.full);
        EXPECT_EQ(LogCapture::Count(text, "受信データ長=1200\r\n"), r.silenced);
        EXPECT_EQ(LogCapture::Count(text, "バッファリング開始"), r.buffering);
    }
}

// Sound that never stops (as it does not for days in a hall) keeps both ring counts within two
// rings, and every datagram is still handed over as it comes.
TEST_F(SipRing, TheRingCountsStaySmallThroughSoundThatNeverStops) {
    Ring(8, 1200);
    ASSERT_TRUE(sink);
    Run(Paced(1, 400, 0));
    const auto [played, written] = client->RingCountsForTest();
    EXPECT_LT(played, 8);
    EXPECT_LT(written, 16);
    EXPECT_LE(played, written);
    EXPECT_EQ(HandedOver(),
              Cat({Every({{1, 450}, {2, 450}, {3, 450}, {4, 450}}), AsTheyCome(5, 400, 600)}));
}

// A device that cannot be opened is logged once per join: at the stream's creation, not again by
// the invite of that same command; a later invite tries again and logs its own failure.
TEST_F(SipRing, ADeviceThatFailsIsLoggedOncePerJoin) {
    Venue({}, 0, 0);
    Ring(8, 1200, /*openCode=*/6);
    EXPECT_FALSE(sink);
    ASSERT_TRUE(Invite());
    client->JoinSignallingForTest();
    EXPECT_EQ(LogCapture::Count(log->Text(), "(waveOutOpen)に失敗しました。"), 1);
    NewLog();
    ASSERT_TRUE(Invite("Second"));
    client->JoinSignallingForTest();
    client.reset();
    EXPECT_EQ(LogCapture::Count(log->Text(),
                                "SipClient::Invite [ERROR] : オーディオデバイスのオープン"
                                "(waveOutOpen)に失敗しました。(エラーコード:6)"),
              1);
}

TEST_F(SipRing, ShortDatagramIsPaddedWithTheFormatsSilence) {
    for (int bits : {8, 16}) {
        SCOPED_TRACE(bits);
        config.LoadFromText("sound.sample.bits: " + std::to_string(bits) + "\n");
        Ring(8, 1200);
        ASSERT_TRUE(sink);
        Run(Join({{At(0, 1, 1000)}, Paced(2, 3, 150)}));
        auto written = sink->Written();
        ASSERT_EQ(written.size(), 4u);
        EXPECT_EQ(written[0],
                  FakeVenue::Payload(1, 1000) + std::string(200, bits == 8 ? '\x80' : '\0'))
            << "the whole buffer is handed over";
        EXPECT_EQ(written[1], FakeVenue::Payload(2, 1200));
        client.reset();
    }
}

TEST_F(SipRing, LogLinesOfTheRingAreTheTableTexts) {
    Ring(8, 1200);
    Run(Paced(1, 5, 0));
    client.reset();
    const std::vector<std::string> expected = {
        "SipClient::SipClient [DEBUG] : SIPクライアントが作成されました。",
        "SipClient::DataReceiveThread [TRACE] : 音声データ受信(0): バッファリング開始",
        "SipClient::DataReceiveThread [TRACE] : 音声データ受信(0): 受信データ長=1200 "
        "再生済/バッファ済=0/1",
        "SipClient::DataReceiveThread [TRACE] : 音声データ受信(0): 受信データ長=1200 "
        "再生済/バッファ済=0/2",
        "SipClient::DataReceiveThread [TRACE] : 音声データ受信(0): 受信データ長=1200 "
        "再生済/バッファ済=0/3",
        "SipClient::DataReceiveThread [TRACE] : 音声データ受信(0): バッファリング完了",
        "SipClient::DataReceiveThread [TRACE] : 音声データ受信(0): 再生済/バッファ済=0/0",
        "SipClient::DataReceiveThread [TRACE] : 音声データ受信(0): 再生済/バッファ済=0/1",
        "SipClient::DataReceiveThread [TRACE] : 音声データ受信(0): 再生済/バッファ済=0/2",
        "SipClient::DataReceiveThread [TRACE] : 音声データ受信(0): 再生済/バッファ済=0/3",
        "SipClient::DataReceiveThread [TRACE] : 音声データ受信(0): 受信データ長=1200 "
        "再生済/バッファ済=1/5",
        "SipClient::~SipClient [DEBUG] : SIPクライアントが解放されました。",
    };
    std::vector<std::string> lines;
    for (const std::string& line : log->Lines())
        if (line.rfind("SipClient::", 0) == 0) lines.push_back(line);
    EXPECT_EQ(lines, expected);
}

TEST_F(SipRing, DeviceThatFailsToOpenPlaysNothingStoresNoMuteAndIsTriedAgainAtInvite) {
    Venue({}, 0, 0);
    Ring(8, 1200, /*openCode=*/6);
    EXPECT_FALSE(sink);
    EXPECT_FALSE(client->SetMute(true));
    EXPECT_FALSE(client->SetMute(true)) << "nothing was stored";
    EXPECT_FALSE(client->SetMuteAll(true));
    Run(Paced(1, 2, 0));
    Settings("waveout = test\nwaveout.test.clock = manual\n");
    ASSERT_TRUE(Invite());
    client->JoinSignallingForTest();
    EXPECT_EQ(platform::WaveSinksForTest().size(), 1u) << "opened at the next Invite";
    client.reset();
    const std::string text = log->Text();
    EXPECT_EQ(LogCapture::Count(text,
                                "SipClient::SipClient [ERROR] : オーディオデバイスのオープン"
                                "(waveOutOpen)に失敗しました。(エラーコード:6)"),
              1);
    EXPECT_EQ(LogCapture::Count(text, "受信データ長=1200\r\n"), 2);
    EXPECT_EQ(LogCapture::Count(text, "SIPクライアントが作成されました。"), 1)
        << "also after a failure";
}

TEST_F(SipRing, OutOfRangeRingSettingsAreClampedAndABadFormatFailsTheOpen) {
    config.LoadFromText("sound.buffer.count: 0\nsound.buffer.size: 70000\nsound.sample.bits: 4\n");
    Settings("waveout = test\nwaveout.test.clock = manual\n");
    Client();
    EXPECT_FALSE(sink) << "4 bits make a block alignment of 0";
    client.reset();
    config.LoadFromText("sound.buffer.count: 100\nsound.buffer.size: 0\nsound.sample.bits: 8\n");
    Client();
    ASSERT_TRUE(sink);
    std::vector<Step> steps;
    for (int n = 1; n <= 32; ++n) steps.push_back(At(n, n, 1));
    Run(steps);
    auto written = sink->Written();
    ASSERT_EQ(written.size(), 32u) << "a ring of 64 holds 32 back";
    EXPECT_EQ(written[31], FakeVenue::Payload(32, 1)) << "a ring of 1-byte buffers";
    client.reset();
    const std::string text = log->Text();
    for (const char* line :
         {"設定値が範囲外です(sound.buffer.count:0)。1から64の範囲の1を使用します。",
          "設定値が範囲外です(sound.buffer.size:70000)。1から65507の範囲の65507を使用します。",
          "設定値が範囲外です(sound.buffer.count:100)。1から64の範囲の64を使用します。",
          "設定値が範囲外です(sound.buffer.size:0)。1から65507の範囲の1を使用します。",
          "(waveOutOpen)に失敗しました。(エラーコード:32)"})
        EXPECT_EQ(LogCapture::Count(text, line), 1) << line;
}

// A whole join at the real pace: what the venue sends (with one datagram too large, an empty one,
// a short one, and two from another address) is what the sink plays, in order and padded, and
// whatever is missing is accounted for.
TEST_F(SipTest, JoinedStreamPlaysWhatTheVenueSends) {
    const auto file = session.Root() / "played.raw";
    Settings("waveout = test\nwaveout.test.file = " + file.string() + "\n");
    Venue({}, 0, 1);
    Client();
    ASSERT_TRUE(sink);
    ASSERT_TRUE(Invite());
    client->JoinSignallingForTest();
    const int port = client->LocalPortForTest();

    auto plan = FakeVenue::Paced(1, 24, 1200, 150);
    plan[5].size = 1300;  // #6: larger than a buffer
    plan[8].size = 0;     // #9: empty
    plan[11].size = 700;  // #12: short
    venue->Play(plan);
    ASSERT_TRUE(WaitVenue([](const FakeVenue::Counts& n) { return n.sent >= 3; }));
    ASSERT_TRUE(venue->SendFromElsewhere("127.0.0.2", FakeVenue::Payload(99, 1200)));
    ASSERT_TRUE(venue->SendFromElsewhere("127.0.0.2", FakeVenue::Payload(99, 1200)));
    ASSERT_TRUE(WaitVenue([&](const FakeVenue::Counts& n) { return n.sent >= int(plan.size()); }));
    // Let the last datagram in (unless the ring dropped it or holds it in a pre-roll begun near
    // the end, on a machine too loaded to keep the pace), then leave: what was handed over plays
    // out.
    testenv::WaitUntil(
        [&] {
            auto w = sink->Written();
            return !w.empty() && Number(w.back()) == 24;
        },
        sip_test::kWaitMs);
    ASSERT_TRUE(client->Bye());
    client->JoinSignallingForTest();
    ASSERT_TRUE(testenv::WaitUntil([&] { return sink->Queued() == 0; }, sip_test::kWaitMs));

    const std::string played = testenv::ReadFile(file);
    ASSERT_EQ(played.size() % 1200, 0u);
    std::vector<int> numbers;
    for (std::size_t at = 0; at < played.size(); at += 1200) {
        const std::string block = played.substr(at, 1200);
        const int n = Number(block);
        ASSERT_TRUE(n >= 1 && n <= 24) << "block " << at / 1200 << " holds #" << n;
        const int size = plan[std::size_t(n - 1)].size;
        EXPECT_EQ(block,
                  FakeVenue::Payload(n, size) + std::string(std::size_t(1200 - size), '\x80'))
            << "#" << n;
        if (!numbers.empty()) {
            EXPECT_GT(n, numbers.back()) << "in order, each once";
        }
        numbers.push_back(n);
    }
    EXPECT_EQ(sink->Written().size(), numbers.size()) << "everything handed over was played";
    client.reset();
    const std::string text = log->Text();
    // Every datagram that could be played and is missing was dropped for a full ring, or is held
    // in a pre-roll at the end (at most half the ring less one, all after the last one played).
    ASSERT_FALSE(numbers.empty());
    int inner = 0, trailing = 0;
    for (int n = 1; n <= 24; ++n) {
        const bool playable = n != 6 && n != 9;
        const bool there = std::find(numbers.begin(), numbers.end(), n) != numbers.end();
        EXPECT_FALSE(!playable && there) << "#" << n;
        if (playable && !there) ++(n < numbers.back() ? inner : trailing);
    }
    const int drops = LogCapture::Count(text, "バッファが一杯のため破棄します。");
    EXPECT_LE(inner, drops) << "a gap is a drop";
    EXPECT_GE(inner + trailing, drops);
    EXPECT_LE(inner + trailing - drops, numbers.back() == 24 ? 0 : 3);
    EXPECT_EQ(LogCapture::Count(text, "配信サーバー以外(127.0.0.2:"), 1) << "one line a second";
    EXPECT_EQ(LogCapture::Count(
                  text, "音声データ受信(" + std::to_string(port) + "):データ受信を開始します。"),
              1);
    EXPECT_EQ(LogCapture::Count(
                  text, "音声データ受信(" + std::to_string(port) + "):データ受信を終了します。"),
              1);
}

namespace {

// Counts the records whose text holds a piece, as the writer thread writes them.
class CountingLog : public Logger {
public:
    explicit CountingLog(std::string piece) : piece_(std::move(piece)) {}
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(sip_test::kWaitMs),
                            [&] { return count_ >= n; });
    }
    int Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    // Every record queued so far has been written once the marker has.
    int CountAll() {
        ZAVO_LOG_AT(LOG_ERROR, "test", __LINE__, "test", "marker");
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(sip_test::kWaitMs), [&] { return marked_; });
        return count_;
    }

protected:
    void WriteRecord(const LogData& record) override {
        Logger::WriteRecord(record);
        std::lock_guard<std::mutex> lock(mutex_);
        if (record.text.find(piece_) != std::string::npos) ++count_;
        if (record.text == "marker") marked_ = true;
        cv_.notify_all();
    }

private:
    const std::string piece_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
    bool marked_ = false;
};

}  // namespace

// The DIST host's address with another port is not the DIST server: only the address and port
// that the answer names are heard.
TEST_F(SipTest, AudioFromAnotherPortOfTheDistHostIsNotPlayed) {
    Venue({}, 0, 1);
    Client();
    ASSERT_TRUE(sink);
    ASSERT_TRUE(Invite());
    client->JoinSignallingForTest();
    ASSERT_TRUE(WaitVenue([](const FakeVenue::Counts& n) { return n.punches >= 1; }));
    ASSERT_TRUE(venue->SendFromElsewhere("127.0.0.1", FakeVenue::Payload(99, 1200)));
    venue->Play(FakeVenue::Paced(1, 4, 1200, 0));
    ASSERT_TRUE(testenv::WaitUntil([&] { return sink->Written().size() >= 4; }, sip_test::kWaitMs));
    client.reset();
    const auto written = sink->Written();
    ASSERT_EQ(written.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Number(written[std::size_t(i)]), i + 1) << i;
}

TEST_F(SipTest, ReceiveThreadPausesAfterAFailedRead) {
    platform::UseManualClockForTest(kT0, 1'700'000'000'000'000);
    log.reset();
    CountingLog counting("データ受信(recvfrom)に失敗しました");
    const std::string pattern = (session.Root() / "count.log").string();
    counting.Start(0, 0x00FFFFF0, pattern.c_str(), 0);
    fake_venue::Options options;
    options.invite = fake_venue::Answer::kOkWithoutIds;
    Venue(options, 0, 1);  // no DIST host: the hole punch closes the data socket
    Client();
    ASSERT_TRUE(Invite());
    client->JoinSignallingForTest();
    ASSERT_TRUE(counting.WaitFor(1));
    // The thread's pause may begin a little after its line is written: move the clock in small
    // steps until the second read, and check that it took the whole pause.
    std::int64_t advanced = 0;
    while (counting.Count() < 2 && advanced < 10'000) {
        platform::AdvanceClockForTest(1);
        ++advanced;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(counting.WaitFor(2));
    EXPECT_GE(advanced, 100);
    client.reset();
    EXPECT_EQ(counting.CountAll(), 2) << "one read per 100 ms, and none after the stop";
    counting.Stop();
}
