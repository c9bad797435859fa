// The reload thread against local servers, turn by turn on the manual clock: when it fetches,
// what it posts, which address it uses, and what a failed fetch leaves in place.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/AppLink.h"
#include "bridge/ServerConfig.h"
#include "fakes/ConfigServer.h"
#include "fakes/LogCapture.h"
#include "net/Socket.h"
#include "platform/system/clock.h"

namespace {

using zavo_test::ConfigServer;
using zavo_test::LogCapture;

constexpr std::int64_t kT0 = 1'000'000;
const std::string kHall = "H.sip.hostname: sip.example\nH.sip.port: 5060\n";

class RecordingApp : public AppLink {
public:
    void PostCommand(int code, int, const char*) override {
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(code);
    }
    std::unique_ptr<std::string> GetProxy() override { return nullptr; }
    bool RequestUpdate() override { return false; }
    std::vector<int> Codes() {
        std::lock_guard<std::mutex> lock(mutex);
        return codes;
    }

    std::mutex mutex;
    std::vector<int> codes;
};

// Waits (real time) until the reload thread has finished n turns since its start.
void WaitForTurns(ServerConfig& config, int n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (config.TurnsForTest() < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(config.TurnsForTest(), n) << "the reload thread did not finish its turn";
}

// Waits (real time) until the reload thread has done what is due now and sleeps again.
void Settle(ServerConfig& config) {
    ASSERT_TRUE(config.WaitForTest().WaitIdleForTest(30000)) << "the reload thread does not sleep";
}

// Moves the manual clock on in steps of 100 ms, letting the thread do what each step makes due.
void Advance(ServerConfig& config, int ms) {
    Settle(config);
    for (int done = 0; done < ms; done += 100) {
        platform::AdvanceClockForTest(100);
        Settle(config);
    }
}

class ServerConfigReload : public ::testing::Test {
protected:
    void SetUp() override { platform::UseManualClockForTest(kT0, 1'600'000'000'000'000); }
    void TearDown() override {
        config.Stop();
        platform::UseRealClockForTest();
    }

    void Start(int initialMs, int intervalMs, int retryMs) {
        config.Start(app, initialMs, intervalMs, retryMs);
        WaitForTurns(config, 1);
    }
    void Advance(int ms) { ::Advance(config, ms); }
    std::vector<std::int64_t> At(std::initializer_list<std::int64_t> offsets) {
        std::vector<std::int64_t> out;
        for (auto o : offsets) out.push_back(kT0 + o);
        return out;
    }

    LogCapture log{ADD_FUNCTION | ADD_LEVEL, 0x00FFFF00};
    RecordingApp app;
    ConfigServer server;
    ServerConfig config;
};

TEST_F(ServerConfigReload, FirstFetchAfterTheInitialDelayPostsLoadedThenEachIntervalReloaded) {
    server.Script("/c", {ConfigServer::Ok(kHall)});
    ASSERT_TRUE(config.Add(server.Url("/c").c_str()));
    Start(1000, 2000, 500);
    Advance(5000);
    EXPECT_EQ(server.Times(), At({1000, 3000, 5000}));
    EXPECT_EQ(app.Codes(),
              (std::vector<int>{COMMAND_SERVER_CONFIG_LOADED, COMMAND_SERVER_CONFIG_RELOADED,
                                COMMAND_SERVER_CONFIG_RELOADED}));
    EXPECT_EQ(config.GetString("H.sip.hostname"), "sip.example");
    const std::string text = log.Text();
    EXPECT_NE(
        text.find("ServerConfig::ReloadThread [DEBUG] : サーバー設定情報の取得を開始します。"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("ServerConfig::ReloadThread [INFO] : サーバー設定情報取得完了(200): GET " +
                        server.Url("/c")),
              std::string::npos)
        << text;
}

TEST_F(ServerConfigReload, InitialZeroFetchesAtOnce) {
    server.Script("/c", {ConfigServer::Ok(kHall)});
    config.Add(server.Url("/c").c_str());
    Start(0, 2000, 500);
    EXPECT_EQ(server.Times(), At({0}));
}

TEST_F(ServerConfigReload,
       PauseBeforeTheFirstSuccessFetchesUntilOneSucceedsAndPostsOnlyAfterResume) {
    server.Script("/c", {ConfigServer::Status(404), ConfigServer::Ok(kHall)});
    config.Add(server.Url("/c").c_str());
    Start(5000, 2000, 500);
    config.Pause(true);
    Advance(5000);
    // The pause's own fetch at once fails; the retry succeeds and posts nothing.
    EXPECT_EQ(server.Times(), At({0, 500}));
    EXPECT_TRUE(app.Codes().empty());
    config.Pause(false);
    Advance(0);
    EXPECT_EQ(server.Times(), At({0, 500, 5000}));
    EXPECT_EQ(app.Codes(), std::vector<int>{COMMAND_SERVER_CONFIG_RELOADED});
}

TEST_F(ServerConfigReload, PauseAfterASuccessFetchesOnceMoreThenWaitsForTheResume) {
    server.Script("/c", {ConfigServer::Ok(kHall)});
    config.Add(server.Url("/c").c_str());
    Start(0, 2000, 500);
    Advance(500);
    config.Pause(true);
    Advance(5500);
    EXPECT_EQ(server.Times(), At({0, 500}));
    EXPECT_EQ(app.Codes(), std::vector<int>{COMMAND_SERVER_CONFIG_LOADED});
    // The fetch held back since 2500 is made as soon as the pause ends.
    config.Pause(false);
    Advance(0);
    EXPECT_EQ(server.Times(), At({0, 500, 6000}));
    EXPECT_EQ(app.Codes(),
              (std::vector<int>{COMMAND_SERVER_CONFIG_LOADED, COMMAND_SERVER_CONFIG_RELOADED}));
}

// Pages that connect and leave in a loop: the pause's fetch comes at most once per retry
// period, since a fetch that succeeded within it is fresh enough; after a failed one it waits for
// the period to end. The tray's reload still fetches at once.
TEST_F(ServerConfigReload, ThePausesFetchComesAtMostOncePerRetryPeriod) {
    server.Script("/c", {ConfigServer::Ok(kHall), ConfigServer::Ok(kHall),
                         ConfigServer::Status(500), ConfigServer::Ok(kHall)});
    config.Add(server.Url("/c").c_str());
    Start(0, 60000, 1000);
    // A page every 100 ms, each gone before the next comes.
    for (int t = 0; t < 2500; t += 100) {
        config.Pause(true);
        Advance(0);
        config.Pause(false);
        Advance(100);
    }
    EXPECT_EQ(server.Times(), At({0, 1000, 2000}));
    // The fetch at 2000 failed: the next pause's fetch waits for the period to end.
    config.Pause(true);
    Advance(400);
    EXPECT_EQ(server.Times(), At({0, 1000, 2000}));
    Advance(100);
    EXPECT_EQ(server.Times(), At({0, 1000, 2000, 3000}));
    config.Reload();
    Advance(0);
    EXPECT_EQ(server.Times(), At({0, 1000, 2000, 3000, 3000}));
}

TEST_F(ServerConfigReload, ReloadWhilePausedFetchesOnceWithoutACommand) {
    server.Script("/c", {ConfigServer::Ok(kHall)});
    config.Add(server.Url("/c").c_str());
    Start(0, 2000, 500);
    config.Pause(true);
    Advance(3000);
    config.Reload();
    Advance(3000);
    // The pause's fetch is left out: the first, just made, is fresh enough.
    EXPECT_EQ(server.Times(), At({0, 3000}));
    EXPECT_EQ(app.Codes(), std::vector<int>{COMMAND_SERVER_CONFIG_LOADED});
}

// Nothing wakes the thread between two due fetches; a reload, a pause, a resume and the stop
// wake it at once, without the clock moving.
TEST_F(ServerConfigReload, SleepsUntilTheNextFetchIsDueAndWakesAtOnceWhenAsked) {
    server.Script("/c", {ConfigServer::Ok(kHall)});
    config.Add(server.Url("/c").c_str());
    Start(1000, 2000, 500);
    auto deadline = [&] {
        std::int64_t at = -1;
        EXPECT_TRUE(config.WaitForTest().WaitIdleForTest(30000, &at));
        return at;
    };
    EXPECT_EQ(deadline(), kT0 + 1000);
    Advance(900);
    EXPECT_EQ(config.TurnsForTest(), 1) << "a turn between due times";
    Advance(100);
    EXPECT_EQ(server.Times(), At({1000}));
    EXPECT_EQ(deadline(), kT0 + 3000);
    EXPECT_EQ(config.TurnsForTest(), 2);

    config.Reload();
    EXPECT_EQ(deadline(), kT0 + 3000);
    EXPECT_EQ(server.Times(), At({1000, 1000}));
    // Paused right after a success, which is fresh enough: nothing is due until the resume.
    config.Pause(true);
    EXPECT_EQ(deadline(), platform::StopSignal::kNoDeadline);
    EXPECT_EQ(server.Times(), At({1000, 1000}));
    Advance(5000);
    config.Pause(false);
    EXPECT_EQ(deadline(), kT0 + 8000) << "the overdue fetch is made at the resume";
    EXPECT_EQ(server.Times(), At({1000, 1000, 6000}));
    EXPECT_EQ(app.Codes(),
              (std::vector<int>{COMMAND_SERVER_CONFIG_LOADED, COMMAND_SERVER_CONFIG_RELOADED,
                                COMMAND_SERVER_CONFIG_RELOADED}));
    const std::uint64_t wakeups = config.WaitForTest().WakeupsForTest();
    auto stopped = std::async(std::launch::async, [&] { config.Stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(config.WaitForTest().WakeupsForTest(), wakeups + 1);
}

TEST_F(ServerConfigReload, AFailedAddressGivesWayToTheNextWhichStaysInUseWhileItSucceeds) {
    ConfigServer second;
    second.Script("/c", {ConfigServer::Ok(kHall)});
    const std::string first =
        "http://user:secret@127.0.0.1:" + std::to_string(server.Port()) + "/c";
    ASSERT_TRUE(config.Add(first.c_str()));
    ASSERT_TRUE(config.Add(second.Url("/c").c_str()));
    EXPECT_FALSE(config.Add(first.c_str()));
    Start(0, 1000, 300);
    Advance(2300);
    EXPECT_EQ(server.Times(), At({0}));
    EXPECT_EQ(second.Times(), At({300, 1300, 2300}));
    EXPECT_EQ(app.Codes(),
              (std::vector<int>{COMMAND_SERVER_CONFIG_LOADED, COMMAND_SERVER_CONFIG_RELOADED,
                                COMMAND_SERVER_CONFIG_RELOADED}));
    const std::string text = log.Text();
    const std::string shown = "http://127.0.0.1:" + std::to_string(server.Port()) + "/c";
    EXPECT_NE(text.find("ServerConfig::ReloadThread [WARN] : サーバー設定情報取得失敗(404): GET " +
                        shown),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ServerConfig::Add [WARN] : サーバーURLは登録済みです:" + shown),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(ServerConfigReload, RetryZeroWaitsTheIntervalAfterAFailure) {
    config.Add(server.Url("/missing").c_str());
    Start(0, 1000, 0);
    Advance(2000);
    EXPECT_EQ(server.Times(), At({0, 1000, 2000}));
    EXPECT_TRUE(app.Codes().empty());
}

TEST_F(ServerConfigReload, AKeyMissingFromTheNextFileIsGone) {
    server.Script("/c", {ConfigServer::Ok(kHall), ConfigServer::Ok("H.sip.port: 5070\n")});
    config.Add(server.Url("/c").c_str());
    Start(0, 1000, 300);
    EXPECT_EQ(config.GetString("H.sip.hostname"), "sip.example");
    Advance(1000);
    EXPECT_FALSE(config.GetString("H.sip.hostname"));
    EXPECT_EQ(config.GetInt("H.sip.port", 0), 5070);
}

TEST_F(ServerConfigReload, AFailedFetchKeepsTheKeysInForceAndRetries) {
    const std::string atLimit =
        "H.sip.port: 5070\n" + std::string(ServerConfig::kBodyLimit - 17, '#');
    struct Case {
        const char* name;
        ConfigServer::Answer answer;
        const char* warning;  // null: the fetch succeeds
    } cases[] = {
        {"404", ConfigServer::Status(404), "サーバー設定情報取得失敗(404)"},
        {"empty body", ConfigServer::Ok(""), "サーバー設定情報取得失敗(Read)"},
        {"no key line", ConfigServer::Ok("<html>sign in</html>\n"),
         "サーバー設定情報取得失敗(設定がありません)"},
        {"shorter than its length", ConfigServer::Cut("H.sip.port: 5070\n", 100),
         "サーバー設定情報取得失敗(Read)"},
        {"over the limit", ConfigServer::Ok(atLimit + "#"),
         "サーバー設定情報取得失敗(サイズが65535バイトを超えています)"},
        {"at the limit", ConfigServer::Ok(atLimit), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigServer origin;
        origin.Script("/c", {ConfigServer::Ok(kHall), c.answer, ConfigServer::Ok(kHall)});
        ServerConfig fresh;
        fresh.Add(origin.Url("/c").c_str());
        fresh.Start(app, 0, 1000, 300);
        WaitForTurns(fresh, 1);
        ::Advance(fresh, 1000);
        const bool fails = c.warning != nullptr;
        EXPECT_EQ(fresh.GetInt("H.sip.port", 0), fails ? 5060 : 5070);
        EXPECT_EQ(fresh.GetString("H.sip.hostname").has_value(), fails);
        // A failure is retried after 300 ms; a success waits the interval.
        ::Advance(fresh, 300);
        EXPECT_EQ(origin.Requests().size(), fails ? 3u : 2u);
    }
    const std::string text = log.Text();
    for (const auto& c : cases)
        if (c.warning) {
            EXPECT_NE(text.find(c.warning), std::string::npos) << c.name;
        }
}

TEST_F(ServerConfigReload, AnEmptyAddressListFetchesNothingAndStillStops) {
    config.Start(app, 0, 1000, 300);
    for (int i = 0; i < 5; ++i) platform::AdvanceClockForTest(100);
    config.Stop();
    EXPECT_TRUE(app.Codes().empty());
    const std::string text = log.Text();
    EXPECT_NE(text.find("サーバー設定情報の取得先がありません。"), std::string::npos) << text;
    EXPECT_NE(text.find("サーバー設定情報の取得を終了します。"), std::string::npos) << text;
}

// A server that trickles its answer a byte at a time holds neither the stop nor the polling: Stop
// cuts the fetch at once, and a fetch that reaches its deadline fails over to the next address.
TEST_F(ServerConfigReload, StopCutsAFetchUnderWayAtOnce) {
    server.Script("/c", {ConfigServer::Trickle(kHall, 100)});
    config.Add(server.Url("/c").c_str());
    config.Start(app, 0, 1000, 300);
    ASSERT_TRUE(server.WaitForRequests(1));
    auto stopped = std::async(std::launch::async, [&] { config.Stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    stopped.get();
    EXPECT_FALSE(config.GetString("H.sip.hostname"));
    EXPECT_NE(log.Text().find("サーバー設定情報取得失敗(-1)"), std::string::npos);
}

TEST_F(ServerConfigReload, AFetchThatReachesItsDeadlineFailsAndTheNextAddressFollows) {
    platform::UseRealClockForTest();
    server.Script("/slow", {ConfigServer::Trickle("H.sip.port: 1111\n", 50)});
    server.Script("/c", {ConfigServer::Ok(kHall)});
    config.Add(server.Url("/slow").c_str());
    config.Add(server.Url("/c").c_str());
    config.Start(app, 0, 60000, 100, {.fetchMs = 500});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!config.GetString("H.sip.hostname") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    config.Stop();
    EXPECT_EQ(config.GetInt("H.sip.port", 0), 5060);
    EXPECT_EQ(LogCapture::Count(log.Text(),
                                "ServerConfig::ReloadThread [WARN] : "
                                "サーバー設定情報取得失敗(-1): GET " +
                                    server.Url("/slow")),
              1);
}

TEST_F(ServerConfigReload, TheProgramKeysComeOnlyFromAVerifiedHttpsFetch) {
    // The build's certificate authority, trusted through a bundle of this test only.
    ::setenv("SSL_CERT_FILE", ConfigServer::AuthorityFile().c_str(), 1);
    const std::string file = kHall +
                             "application.version: 3.1.2.0\n"
                             "application.file.hash: 00ff\n"
                             "application.file.url[0]: https://files.example/ZAVO3.1.exe\n";
    ConfigServer secure(true);
    secure.Script("/c", {ConfigServer::Ok(file)});
    server.Script("/c", {ConfigServer::Ok(file)});
    struct Case {
        std::string url;
        bool programKeys;
    } cases[] = {{secure.Url("/c", "localhost"), true}, {server.Url("/c"), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ServerConfig fresh;
        fresh.Add(c.url.c_str());
        fresh.Start(app, 0, 1000, 300);
        WaitForTurns(fresh, 1);
        fresh.Stop();
        EXPECT_EQ(fresh.GetString("H.sip.hostname"), "sip.example");
        EXPECT_EQ(fresh.GetString("application.version").has_value(), c.programKeys);
        EXPECT_EQ(fresh.GetString("application.file.hash").has_value(), c.programKeys);
        EXPECT_EQ(fresh.GetString("application.file.url[0]").has_value(), c.programKeys);
    }
    ::unsetenv("SSL_CERT_FILE");
    const std::string text = log.Text();
    EXPECT_EQ(LogCapture::Count(text, "HTTPSで取得していないため、更新情報(3件)を使用しません"), 1)
        << text;
}

}  // namespace
