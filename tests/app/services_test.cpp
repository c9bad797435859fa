// The services the start-up starts and the shutdown stops, with the application in this process:
// the server-configuration polling and the Internet settings on the command thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "ProgramFixture.h"
#include "app/ZAVO3.h"
#include "fakes/ConfigServer.h"
#include "fakes/LogCapture.h"
#include "platform/registry/registry.h"
#include "platform/system/clock.h"
#include "platform/system/resource.h"
#include "platform/system/versionblock.h"

namespace {

namespace fs = std::filesystem;
using zavo_test::ConfigServer;

constexpr const char* kZoneMap =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap";

class RecordingApp : public ZAVO3 {
public:
    fs::path program;
    std::string ProgramPath() override { return program.string(); }
    void ExecuteCommand(const Command& c) override {
        ZAVO3::ExecuteCommand(c);
        std::lock_guard<std::mutex> lock(mutex);
        ran.push_back(c.code);
        changed.notify_all();
    }
    // Waits until `count` commands with `code` have run.
    bool WaitFor(int code, int count = 1) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return std::count(ran.begin(), ran.end(), code) >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> ran;
};

class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        session.Enter();
        dir = session.Root() / "prog";
        app.program = dir / "ZAVO3.1.exe";
        app.cmdLine = "--debug";
    }
    void Settings(const std::string& extra) {
        testenv::WriteFile(dir / "ZAVO3.1.setting",
                           "logger.level: 0x00FFFF00\nwebsocket.server.port: 0\n"
                           "logger.file.name: \"" +
                               (dir / "log/test.log").string() + "\"\n" + extra);
    }
    std::string Log() { return testenv::ReadFile(dir / "log/test.log"); }

    testenv::Session session;
    fs::path dir;
    ConfigServer server;
    RecordingApp app;
};

TEST_F(ServicesTest, StartUpPollsTheConfiguredAddressesAndTheShutdownStopsThePolling) {
    server.Script("/c", {ConfigServer::Ok("H.sip.hostname: sip.example\n")});
    Settings("server.config.url[0]: \"" + server.Url("/c") +
             "\"\n"
             "server.config.url[1]: \"" +
             server.Url("/c") +
             "\"\n"  // the same again: not added twice
             "server.config.url[3]: \"" +
             server.Url("/never") +
             "\"\n"  // after a gap: not read
             "server.config.reload.initial: 0\n"
             "server.config.reload.interval: 1\n");
    ASSERT_TRUE(app.InitInstance());
    ASSERT_TRUE(app.WaitFor(COMMAND_SERVER_CONFIG_RELOADED));
    EXPECT_EQ(app.serverConfig.GetString("H.sip.hostname"), "sip.example");
    // Paused right after a fetch, which is fresh enough for the page: the end stops the polling.
    app.PostCommand(COMMAND_SERVER_CONFIG_PAUSE, 1, "");
    ASSERT_TRUE(app.WaitFor(COMMAND_SERVER_CONFIG_PAUSE));
    EXPECT_EQ(app.ExitInstance(), 0);
    for (const auto& r : server.Requests()) EXPECT_EQ(r.path, "/c");
    const std::string log = Log();
    const auto stopped = log.find("サーバー設定情報の取得を終了します。");
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(stopped, log.find("ZAVO3.1 終了します。"));
    EXPECT_EQ(std::count(app.ran.begin(), app.ran.end(), COMMAND_SERVER_CONFIG_LOADED), 1);
    EXPECT_NE(log.find("サーバーURLは登録済みです"), std::string::npos);
}

TEST_F(ServicesTest, TheCommandThreadSavesAppliesAndRestoresTheSettings) {
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_CURRENT_USER, kZoneMap,
                                       platform::KEY_ALL_ACCESS, &key, nullptr),
              platform::ERROR_SUCCESS);
    const std::uint32_t zero = 0;
    platform::RegSetValueEx(key, "AutoDetect", platform::REG_DWORD, &zero, 4);
    platform::RegCloseKey(key);
    const std::string saved = "AutoDetect=dword:0\n";
    const std::string applied = "AutoDetect=dword:1\nIntranetName=dword:0\nProxyBypass=dword:0\n";
    auto zoneMap = [] {
        return platform::DumpRegistryKeyForTest(platform::HKEY_CURRENT_USER, kZoneMap);
    };

    Settings("");
    ASSERT_TRUE(app.InitInstance());
    app.PostCommand(COMMAND_APPLY_INTERNET_SETTINGS, 1, "");
    ASSERT_TRUE(app.WaitFor(COMMAND_APPLY_INTERNET_SETTINGS));
    EXPECT_EQ(zoneMap(), applied);
    // The last page gone: the settings go back and the thread goes on.
    app.PostCommand(COMMAND_SERVER_CONFIG_PAUSE, 0, "");
    ASSERT_TRUE(app.WaitFor(COMMAND_SERVER_CONFIG_PAUSE));
    EXPECT_EQ(zoneMap(), saved);
    app.PostCommand(COMMAND_APPLY_INTERNET_SETTINGS, 1, "");
    ASSERT_TRUE(app.WaitFor(COMMAND_APPLY_INTERNET_SETTINGS, 2));
    EXPECT_EQ(zoneMap(), applied);
    // The exit restores them once more.
    EXPECT_EQ(app.ExitInstance(), 0);
    EXPECT_EQ(zoneMap(), saved);
}

TEST_F(ServicesTest, WithoutAnyConfigurationAddressTheStartGoesOn) {
    // The default configuration without "server.config.url[0]", as a deployment may build it.
    static const char text[] = "websocket.origin[0]: \"https://venue.example\"\n";
    static const std::size_t size = sizeof text - 1;
    const zavo_resources::EmbeddedResource config = {
        "CONFIG", "ZAVO3.1.CONF", reinterpret_cast<const unsigned char*>(text), &size};
    zavo_resources::EmbeddedResource table[] = {
        *platform::version_resource::Find(),
        config,
        *platform::FindResource("Certificate", "server.crt"),
        *platform::FindResource("Certificate", "server.key"),
        {}};
    Settings("");
    platform::SetResourceTableForTest(table);
    const bool started = app.InitInstance();
    platform::SetResourceTableForTest(nullptr);
    ASSERT_TRUE(started);
    EXPECT_NE(app.webSocket.ListeningPort(), 0);
    EXPECT_EQ(app.ExitInstance(), 0);
    const std::string log = Log();
    EXPECT_NE(log.find("サーバー設定情報の取得先がありません。"), std::string::npos) << log;
    EXPECT_EQ(log.find("サーバーURLを追加"), std::string::npos);
}

// A certificate that ends `days` from now (negative: ended), issued by itself.
X509* CertificateEndingIn(long days) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), -1000L * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), days * 86400 + 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    EVP_PKEY_free(key);
    return cert;
}

// The endpoint's certificate is read at every start: its end is told before it comes, and once
// it has come (every page's handshake then fails). Its nearness is measured by the program's
// clock, also when a test moves that.
TEST(CertificateEnd, TheStartTellsAnEndThatIsNearOrPast) {
    const struct {
        long days;
        long movedDays;    // the program's clock runs this far ahead of the real one
        const char* line;  // the start of the line; null: none
    } cases[] = {
        {400, 0, nullptr},
        {31, 0, nullptr},
        {29, 0, "[WARN] : サーバー証明書の有効期限が近づいています。(有効期限:"},
        {0, 0, "[WARN] : サーバー証明書の有効期限が近づいています。(有効期限:"},
        {-2, 0, "[ERROR] : サーバー証明書の有効期限が切れています。"},
        {400, 390, "[WARN] : サーバー証明書の有効期限が近づいています。(有効期限:"},
        {400, 401, "[ERROR] : サーバー証明書の有効期限が切れています。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.days) + " days, clock moved " + std::to_string(c.movedDays));
        zavo_test::LogCapture log;
        X509* cert = CertificateEndingIn(c.days);
        if (c.movedDays != 0)
            platform::UseManualClockForTest(
                1'000'000, platform::WallNowUs() + c.movedDays * 86400 * 1'000'000);
        LogCertificateEnd(cert);
        platform::UseRealClockForTest();
        X509_free(cert);
        const std::vector<std::string> lines = log.Lines();
        if (c.line == nullptr) {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
            if (c.days >= c.movedDays) {
                EXPECT_NE(lines[0].find(" 残り" + std::to_string(c.days - c.movedDays) + "日)"),
                          std::string::npos)
                    << lines[0];
            }
        }
    }
}

}  // namespace
