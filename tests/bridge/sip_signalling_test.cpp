// A stream's signalling against the fake venue: the request bytes, the answer's ids, the
// keep-alive and hole-punch traffic, the port search, the results of Bye and the time limits.
#include <chrono>
#include <future>

#include "SipFixture.h"

namespace {

using fake_venue::Answer;
using fake_venue::FakeVenue;
using sip_test::HeldPort;
using sip_test::kIdentity;
using sip_test::SipTest;
using zavo_test::LogCapture;

using Counts = FakeVenue::Counts;

std::string FromField(int port) {
    return std::string(kIdentity) + " < 127.0.0.1:" + std::to_string(port) + ":Main:holepunch:1 >";
}

std::string ToField() {
    return std::string("Tirsel2(127.0.0.1) < ") + SipClient::kServiceUri + " >";
}

}  // namespace

TEST_F(SipTest, InviteAndByeCarrySortedFieldsWithTheConnectionsLocalAddress) {
    Venue({}, 0, 0);
    Client();
    EXPECT_FALSE(client->Bye()) << "never invited";
    ASSERT_TRUE(Invite());
    client->JoinSignallingForTest();
    const int port = client->LocalPortForTest();
    EXPECT_GE(port, 3000);
    ASSERT_TRUE(client->Bye());
    client->JoinSignallingForTest();
    EXPECT_FALSE(client->Bye()) << "the BYE was answered with 200";

    auto requests = venue->SipRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes,
              "INVITE sip:127.0.0.1 SIP/2.0\r\n"
              "Content-Type: application/sdp PCM\r\n"
              "From: " +
                  FromField(port) +
                  "\r\n"
                  "Max-Forwords: 70\r\n"
                  "To: " +
                  ToField() +
                  "\r\n"
                  "Via: SIP/2.0/UDP " +
                  SipClient::kViaHost +
                  "\r\n"
                  "\r\n");
    EXPECT_EQ(requests[1].bytes,
              "BYE sip:127.0.0.1 SIP/2.0\r\n"
              "From: " +
                  FromField(port) +
                  "\r\n"
                  "To: " +
                  ToField() +
                  "\r\n"
                  "\r\n");
    client.reset();
    const std::string text = log->Text();
    for (const char* line :
         {"SipClient::InviteThread [DEBUG] : INVITEコマンド(チャンネル:Main)をリクエストします。",
          "SipClient::InviteThread [INFO] : "
          "INVITEコマンド(チャンネル:Main)のリクエストに成功しました。"
          "(応答コード:200)",
          "SipClient::ByeThread [DEBUG] : BYEコマンド(チャンネル:Main)をリクエストします。",
          "SipClient::ByeThread [INFO] : BYEコマンド(チャンネル:Main)のリクエストに成功しました。"
          "(応答コード:200)"})
        EXPECT_EQ(LogCapture::Count(text, line), 1) << line;
    EXPECT_EQ(venue->SipRequests().size(), 2u) << "nothing is owed at the end";
}

// Where the hole punch goes, and what it holds, for the forms of an answer.
TEST_F(SipTest, AnswerIdsDecideTheHolePunch) {
    const std::string cia25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";
    const struct Case {
        const char* name;
        Answer answer;
        std::string cia;
        std::string disHost;
        bool disPort;
        std::string translation;  // extra server-configuration line
        std::string punch;        // the datagram the venue must get; empty: none arrives
    } cases[] = {
        {"host and port", Answer::kOk, "C0001", "127.0.0.1", true, "",
         std::string("C0001") + std::string(15, '\0') + "\x32"},
        {"host alone", Answer::kOk, "C0001", "127.0.0.1", false, "",
         std::string("C0001") + std::string(15, '\0') + "\x32"},
        {"25-character id", Answer::kOk, cia25, "127.0.0.1", true, "",
         cia25.substr(0, 20) + "\x32"},
        {"empty id", Answer::kOk, "", "127.0.0.1", true, "", std::string(20, '\0') + "\x32"},
        {"translated host", Answer::kOk, "C0001", "192.0.2.10", true,
         "A.address[192.0.2.10]: 127.0.0.1\n",
         std::string("C0001") + std::string(15, '\0') + "\x32"},
        {"without ids", Answer::kOkWithoutIds, "", "", true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewLog();
        fake_venue::Options options;
        options.invite = c.answer;
        options.cia = c.cia;
        options.disHost = c.disHost;
        options.disPort = c.disPort;
        Venue(options, 0, 1, c.translation);
        Client();
        ASSERT_TRUE(Invite());
        client->JoinSignallingForTest();
        if (!c.punch.empty()) {
            ASSERT_TRUE(WaitVenue([](const Counts& n) { return n.punches >= 1; }));
            EXPECT_EQ(venue->Punches()[0].bytes, c.punch);
        }
        client.reset();
        EXPECT_EQ(venue->InvalidPunches(), 0);
        const std::string text = log->Text();
        EXPECT_EQ(LogCapture::Count(text, "DISTサーバーのアドレスを変換:192.0.2.10->127.0.0.1"),
                  c.translation.empty() ? 0 : 1);
        if (c.punch.empty()) {
            // No DIST host: the peer cannot be set, the data socket is closed, no BYE is owed.
            EXPECT_EQ(LogCapture::Count(text, "DataSocket::SetPeer [ERROR] : アドレスの取得"), 1);
            EXPECT_EQ(venue->SipRequests().size(), 1u);
        } else {
            EXPECT_EQ(venue->SipRequests().size(), 2u) << "the destructor left with BYE";
        }
    }
}

// The keep-alive on the manual clock: the first message one interval after the join, then one
// per interval; the reply is read up to 256 bytes.
TEST_F(SipTest, KeepAliveGoesOutOncePerIntervalAndReadsAtMost256Bytes) {
    constexpr std::int64_t kT0 = 5'000'000;
    platform::UseManualClockForTest(kT0, 1'700'000'000'000'000);
    fake_venue::Options options;
    options.clock = [] { return platform::SteadyNowMs(); };
    options.keepAliveReplyBytes = 300;
    Venue(options, 10, 0);
    Client();
    ASSERT_TRUE(Invite());
    client->JoinSignallingForTest();

    platform::AdvanceClockForTest(9999);
    platform::AdvanceClockForTest(1);
    ASSERT_TRUE(WaitVenue([](const Counts& n) { return n.pings >= 1; }));
    platform::AdvanceClockForTest(10000);
    ASSERT_TRUE(WaitVenue([](const Counts& n) { return n.pings >= 2; }));
    auto pings = venue->Pings();
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(pings[0].timeMs, kT0 + 10000);
    EXPECT_EQ(pings[1].timeMs, kT0 + 20000);
    EXPECT_EQ(pings[0].bytes, std::string("PING,") + kIdentity + ",C0001");
    EXPECT_TRUE(venue->Punches().empty()) << "no hole-punch interval, no hole punch";
    client.reset();

    const std::string text = log->Text();
    EXPECT_EQ(LogCapture::Count(text,
                                "SipClient::KeepAliveThread [INFO] : "
                                "キープアライブ要求を開始します。"),
              1);
    EXPECT_EQ(LogCapture::Count(text, "[TRACE] : キープアライブ要求を送信:" +
                                          std::to_string(pings[0].bytes.size()) + "バイト"),
              2);
    // The first exchange ended before the second began; the stream's end cuts the second at once
    // when its reply is still on the way.
    const int read = LogCapture::Count(text, "[TRACE] : キープアライブ応答を受信:256バイト)");
    EXPECT_GE(read, 1);
    EXPECT_EQ(read + LogCapture::Count(text, "[WARN] : キープアライブ応答の受信に失敗しました。"),
              2);
    EXPECT_EQ(LogCapture::Count(text, "[INFO] : キープアライブ要求を停止します。"), 1);
}

TEST_F(SipTest, PortSearchSkipsAPortInUseAndEndsAtTheLastPort) {
    Venue({}, 0, 0);
    // A held port whose next one was free a moment ago.
    std::unique_ptr<HeldPort> held;
    for (int tries = 0; tries < 20 && !held; ++tries) {
        auto candidate = std::make_unique<HeldPort>(0);
        if (candidate->Port() == 0 || candidate->Port() >= 65535) continue;
        if (HeldPort(candidate->Port() + 1).Port() != 0) held = std::move(candidate);
    }
    ASSERT_TRUE(held);
    limits.firstPort = held->Port();
    Client();
    ASSERT_TRUE(Invite());
    client->JoinSignallingForTest();
    EXPECT_EQ(client->LocalPortForTest(), held->Port() + 1);
    ASSERT_EQ(venue->SipRequests().size(), 1u);
    EXPECT_NE(venue->SipRequests()[0].bytes.find("From: " + FromField(held->Port() + 1) + "\r\n"),
              std::string::npos);

    HeldPort last(65535);  // taken here, or by someone else
    limits.firstPort = 65535;
    Client();  // the old join ends with its BYE
    EXPECT_FALSE(Invite()) << "no port left";
    client->JoinSignallingForTest();
    EXPECT_EQ(venue->SipRequests().size(), 2u) << "the old join's BYE, and no new INVITE";
    client.reset();
    const std::string text = log->Text();
    EXPECT_EQ(LogCapture::Count(text, "SipClient::Invite [DEBUG] : データソケットの作成(ポート:" +
                                          std::to_string(held->Port()) +
                                          ")に失敗しました。対象ポートを変えて再試行します。"),
              1);
    EXPECT_EQ(LogCapture::Count(text,
                                "SipClient::Invite [ERROR] : データソケットの作成(ポート:"
                                "65535～65535)に失敗しました。使用できるポートがありません。"),
              1);
}

TEST_F(SipTest, ReInviteResetsTheSoundAndSendsByeBeforeTheNewInvite) {
    Venue({}, 0, 0);
    Client();
    ASSERT_TRUE(Invite());
    client->JoinSignallingForTest();
    ASSERT_TRUE(Invite("Second"));
    client->JoinSignallingForTest();
    auto requests = venue->SipRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].bytes.rfind("INVITE ", 0), 0u);
    EXPECT_EQ(requests[1].bytes.rfind("BYE ", 0), 0u);
    EXPECT_NE(requests[1].bytes.find(":Main:"), std::string::npos);
    EXPECT_EQ(requests[2].bytes.rfind("INVITE ", 0), 0u);
    EXPECT_NE(requests[2].bytes.find(":Second:"), std::string::npos);
    ASSERT_TRUE(sink);
    std::vector<std::int64_t> resets;
    for (const auto& e : sink->Events())
        if (e.kind == platform::WaveSinkEvent::kReset) resets.push_back(e.timeMs);
    ASSERT_FALSE(resets.empty());
    // The stop before the first INVITE resets too; the re-invite's is the last one before the BYE.
    EXPECT_LE(resets.back(), requests[1].timeMs);
}

TEST_F(SipTest, BusyAnswerStartsNoThreadsAndByeOnlyFreesThePort) {
    fake_venue::Options options;
    options.invite = Answer::kBusy;
    Venue(options, 10, 1);
    Client();
    ASSERT_TRUE(Invite());
    client->JoinSignallingForTest();
    const int port = client->LocalPortForTest();
    EXPECT_EQ(HeldPort(port).Port(), 0) << "the data socket stays bound";
    EXPECT_FALSE(client->Bye());
    EXPECT_EQ(HeldPort(port).Port(), port) << "Bye closed the data socket";
    client.reset();
    EXPECT_EQ(venue->SipRequests().size(), 1u);
    const std::string text = log->Text();
    EXPECT_EQ(LogCapture::Count(text,
                                "SipClient::InviteThread [ERROR] : INVITEコマンド(チャンネル:"
                                "Main)のリクエストに失敗しました。(応答コード:486)"),
              1);
    for (const char* started : {"キープアライブ要求を開始します。", "データ受信を開始します。",
                                "ホールパンチ(" /* any port */})
        EXPECT_EQ(LogCapture::Count(text, started), 0) << started;
}

// However the stream is left while its INVITE waits for the answer, that INVITE is waited for and
// the join gets exactly one BYE when the venue answered 200 or never answered (it may have joined
// us), none when it refused; the left join starts no stream thread.
TEST_F(SipTest, AnInviteUnderWayIsWaitedForAndItsJoinLeftWithOneBye) {
    enum class Leave { kReinvite, kBye, kClose };
    struct Case {
        Answer answer;
        Leave leave;
        int byes;
    } cases[] = {
        {Answer::kOk, Leave::kReinvite, 1},  {Answer::kOk, Leave::kBye, 1},
        {Answer::kOk, Leave::kClose, 1},     {Answer::kSilent, Leave::kReinvite, 1},
        {Answer::kSilent, Leave::kClose, 1}, {Answer::kBusy, Leave::kReinvite, 0},
    };
    limits.exchangeMs = 800;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "answer " << int(c.answer) << ", leave " << int(c.leave));
        NewLog();
        fake_venue::Options options;
        options.invite = c.answer;
        options.inviteDelayMs = 300;
        Venue(options, 1, 1);
        Client();
        ASSERT_TRUE(Invite());
        ASSERT_TRUE(WaitVenue([](const Counts& n) { return n.sipRequests >= 1; }));
        switch (c.leave) {
        case Leave::kReinvite:
            ASSERT_TRUE(Invite("Second"));
            client->JoinSignallingForTest();
            break;
        case Leave::kBye:
            EXPECT_EQ(client->Bye(), c.byes == 1);
            client->JoinSignallingForTest();
            break;
        case Leave::kClose: client.reset(); break;
        }
        auto requests = venue->SipRequests();
        ASSERT_GE(requests.size(), 1u);
        EXPECT_EQ(venue->CountRequests("BYE"), c.byes);
        if (c.byes == 1) {
            EXPECT_EQ(requests[1].bytes.rfind("BYE ", 0), 0u) << "the BYE comes next";
            EXPECT_NE(requests[1].bytes.find(":Main:"), std::string::npos);
        }
        client.reset();
        // Only the second join of a re-invite that the venue took gets its threads.
        const int joined = c.leave == Leave::kReinvite && c.answer == Answer::kOk ? 1 : 0;
        const std::string text = log->Text();
        for (const char* started : {"キープアライブ要求を開始します。", "データ受信を開始します。"})
            EXPECT_EQ(LogCapture::Count(text, started), joined) << started;
        venue.reset();
    }
}

// A SIP server that trickles its answer a byte at a time: the exchange ends at its one deadline and
// counts as unanswered.
TEST_F(SipTest, ATricklingAnswerEndsAtTheExchangesDeadline) {
    fake_venue::Options options;
    options.sipTrickleMs = 50;  // an answer of about 60 bytes would take 3 s
    Venue(options, 0, 0);
    limits.exchangeMs = 500;
    Client();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Invite());
    client->JoinSignallingForTest();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    client.reset();
    const std::string text = log->Text();
    EXPECT_EQ(LogCapture::Count(text,
                                "INVITEコマンド(チャンネル:Main)のリクエストに失敗しました。"
                                "(応答コード:-1)"),
              1);
    EXPECT_EQ(LogCapture::Count(text, "データ受信を開始します。"), 0);
}

// Half an answer head and the close: no answer, not a 200.
TEST_F(SipTest, HalfAnAnswerHeadIsAFailedExchange) {
    fake_venue::Options options;
    options.invite = Answer::kHalfHead;
    Venue(options, 0, 1);
    Client();
    ASSERT_TRUE(Invite());
    client->JoinSignallingForTest();
    client.reset();
    const std::string text = log->Text();
    EXPECT_EQ(LogCapture::Count(text,
                                "INVITEコマンド(チャンネル:Main)のリクエストに失敗しました。"
                                "(応答コード:-1)"),
              1);
    EXPECT_EQ(LogCapture::Count(text, "のリクエストに成功しました。"), 1) << "the BYE only";
    for (const char* started : {"データ受信を開始します。", "ホールパンチ("})
        EXPECT_EQ(LogCapture::Count(text, started), 0) << started;
}

// "bye" and at once the page's end: one BYE exchange, waited for, never a second one and never one
// abandoned without its line.
TEST_F(SipTest, ByeThenTheStreamsEndMakeOneByeExchange) {
    limits.exchangeMs = 500;
    for (Answer bye : {Answer::kOk, Answer::kSilent}) {
        SCOPED_TRACE(int(bye));
        NewLog();
        fake_venue::Options options;
        options.bye = bye;
        Venue(options, 0, 0);
        Client();
        ASSERT_TRUE(Invite());
        client->JoinSignallingForTest();
        ASSERT_TRUE(client->Bye());
        EXPECT_FALSE(client->Bye()) << "the BYE under way is the join's BYE";
        client.reset();
        EXPECT_EQ(venue->CountRequests("BYE"), 1);
        const std::string text = log->Text();
        EXPECT_EQ(LogCapture::Count(text, bye == Answer::kOk
                                              ? "BYEコマンド(チャンネル:Main)のリクエストに成功"
                                              : "BYEコマンド(チャンネル:Main)のリクエストに失敗"),
                  1);
        venue.reset();
    }
}

// A keep-alive server that trickles its reply holds neither "bye" nor the stream's end: both cut
// the exchange at once.
TEST_F(SipTest, ByeCutsAKeepAliveExchangeUnderWayAtOnce) {
    fake_venue::Options options;
    options.keepAliveTrickleMs = 3000;
    Venue(options, 1, 1);
    limits.exchangeMs = 60000;
    Client();
    ASSERT_TRUE(Invite());
    client->JoinSignallingForTest();
    ASSERT_TRUE(WaitVenue([](const Counts& n) { return n.pings >= 1; }));
    auto bye = std::async(std::launch::async, [&] { return client->Bye(); });
    const bool quick = bye.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    EXPECT_TRUE(quick) << "Bye waited for the keep-alive server";
    if (!quick) venue->Stop();  // ends the exchange, so the test can end
    EXPECT_TRUE(bye.get());
    client->JoinSignallingForTest();
    EXPECT_EQ(venue->CountRequests("BYE"), 1);
}

// While the program ends, a BYE that the venue never answers lasts until the end's deadline, not
// the exchange's own.
TEST_F(SipTest, WhileTheProgramEndsAByeEndsByTheEndsDeadline) {
    fake_venue::Options options;
    options.bye = Answer::kSilent;
    Venue(options, 0, 0);
    limits.exchangeMs = 60000;
    Client();
    ASSERT_TRUE(Invite());
    client->JoinSignallingForTest();
    const auto start = std::chrono::steady_clock::now();
    ending.EndBy(platform::SteadyNowMs() + 300);
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(venue->CountRequests("BYE"), 1);
    EXPECT_EQ(LogCapture::Count(log->Text(),
                                "BYEコマンド(チャンネル:Main)のリクエストに失敗しました。"
                                "(応答コード:-1)"),
              1);
}

TEST_F(SipTest, TimedOutByeStaysOwedAndIsSentAgain) {
    fake_venue::Options options;
    options.bye = Answer::kSilent;
    Venue(options, 0, 0);
    limits.exchangeMs = 300;
    Client();
    ASSERT_TRUE(Invite());
    client->JoinSignallingForTest();
    ASSERT_TRUE(client->Bye());
    client->JoinSignallingForTest();
    EXPECT_TRUE(client->Bye()) << "the failed BYE is owed";
    client->JoinSignallingForTest();
    client.reset();  // owed still: the stop sends it once more
    auto requests = venue->SipRequests();
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(requests[i].bytes.rfind("BYE ", 0), 0u) << i;
    EXPECT_EQ(LogCapture::Count(log->Text(),
                                "SipClient::ByeThread [ERROR] : BYEコマンド(チャンネル:"
                                "Main)のリクエストに失敗しました。(応答コード:-1)"),
              3);
}
