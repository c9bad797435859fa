// The Internet zone-map settings (save, apply, restore) and the proxy choice, on the registry
// stand-in of a session of their own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "ProgramFixture.h"
#include "app/ZAVO3.h"
#include "fakes/LogCapture.h"
#include "platform/registry/registry.h"
#include "platform/system/clock.h"

namespace {

using namespace platform;
using zavo_test::LogCapture;

constexpr const char* kZoneMap =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap";
constexpr const char* kSettings = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const char* const kNames[3] = {"AutoDetect", "IntranetName", "ProxyBypass"};
// Where the user's own values are kept while a page's are applied.
constexpr const char* kKept = "SOFTWARE\\ZAVO3.1";

// The dump's lines in name order, so that the order in which values were created does not count.
std::string Sorted(const std::string& dump) {
    std::vector<std::string> lines;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
}

class InternetSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { session.Enter(); }

    // A value: "absent", a DWORD number, or "text:..." for a REG_SZ.
    void Seed(const char* path, const char* name, const std::string& state) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, path, KEY_ALL_ACCESS, &key, nullptr),
                  ERROR_SUCCESS);
        if (state == "absent") {
            RegDeleteValue(key, name);
        } else if (state.starts_with("text:")) {
            const std::string text = state.substr(5);
            RegSetValueEx(key, name, REG_SZ, text.c_str(),
                          static_cast<std::uint32_t>(text.size() + 1));
        } else {
            const std::uint32_t v = static_cast<std::uint32_t>(std::stoul(state));
            RegSetValueEx(key, name, REG_DWORD, &v, sizeof v);
        }
        RegCloseKey(key);
    }
    std::string ZoneMap() { return Sorted(DumpRegistryKeyForTest(HKEY_CURRENT_USER, kZoneMap)); }

    testenv::Session session;
    LogCapture log;  // before the application: the process-wide log
    ZAVO3 app;
};

TEST_F(InternetSettingsTest, RestorePutsBackExactlyWhatSaveFound) {
    const char* const applied = "AutoDetect=dword:1\nIntranetName=dword:0\nProxyBypass=dword:0\n";
    struct Case {
        const char* states[3];
    } cases[] = {
        {{"absent", "0", "1"}},           {{"0", "1", "2"}},
        {{"1", "2", "absent"}},           {{"2", "absent", "0"}},
        {{"absent", "absent", "text:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.states[0]) + " " + c.states[1] + " " + c.states[2]);
        for (int i = 0; i < 3; ++i) Seed(kZoneMap, kNames[i], c.states[i]);
        const std::string before = ZoneMap();
        app.SaveInternetSettings();
        EXPECT_EQ(ZoneMap(), before);
        for (int round = 0; round < 2; ++round) {
            app.ApplyInternetSettings();
            EXPECT_EQ(ZoneMap(), applied);
            app.RestoreInternetSettings();
            EXPECT_EQ(ZoneMap(), before);
        }
    }
}

TEST_F(InternetSettingsTest, SaveApplyAndRestoreLogWhatTheyReadAndWrote) {
    Seed(kZoneMap, "AutoDetect", "0");
    Seed(kZoneMap, "IntranetName", "2");
    app.SaveInternetSettings();
    app.ApplyInternetSettings();
    // The user changes a value back, and the registry cannot be written any more (a folder
    // where the new file would go): the next apply must write and cannot.
    Seed(kZoneMap, "IntranetName", "2");
    std::filesystem::create_directories(RegistryFilePath(HKEY_CURRENT_USER) + ".tmp");
    app.ApplyInternetSettings();
    const std::string text = log.Text();
    for (const char* line : {
             "[DEBUG] : "
             "インターネットオプション「イントラネットのネットワークを自動的に検出する」を取得しま"
             "した(設定値:0)。",
             "[DEBUG] : "
             "インターネットオプション「他のゾーンに指定されていないローカル(イントラネット)"
             "のサイト全てを含める」を取得しました(設定値:2)。",
             "[INFO] : "
             "インターネットオプション「イントラネットのネットワークを自動的に検出する」を設定しま"
             "した(設定値:1)。",
             "[INFO] : "
             "インターネットオプション「プロキシサーバーを使用しないサイトを全て含める」を設定しま"
             "した(設定値:0)。",
             "[ERROR] : "
             "インターネットオプション「他のゾーンに指定されていないローカル(イントラネット)"
             "のサイト全てを含める」を設定できませんでした(エラーコード:1016)。",
         })
        EXPECT_NE(text.find(std::string("ZAVO3::CommandThread ") + line), std::string::npos)
            << line << "\n"
            << text;
    // ProxyBypass was absent: no line read for it.
    EXPECT_EQ(text.find("「プロキシサーバーを使用しないサイトを全て含める」を取得しました"),
              std::string::npos);
}

TEST_F(InternetSettingsTest, WithoutTheZoneMapKeyAtSaveRestoreChangesNothing) {
    app.SaveInternetSettings();
    // The key appears later and the settings are applied: the restore leaves them alone.
    Seed(kZoneMap, "AutoDetect", "0");
    app.ApplyInternetSettings();
    app.RestoreInternetSettings();
    EXPECT_EQ(ZoneMap(), "AutoDetect=dword:1\nIntranetName=dword:0\nProxyBypass=dword:0\n");
    EXPECT_EQ(
        LogCapture::Count(log.Text(),
                          "「イントラネットのネットワークを自動的に検出する」のレジストリ情報にア"
                          "クセスできませんでした(エラーコード:2)。"),
        1);
}

// A run that ended while a page's settings were applied (killed, or its restore failed): the
// next start puts the user's own settings back before it saves anything.
TEST_F(InternetSettingsTest, TheNextStartPutsBackWhatARunEndedWithoutRestoring) {
    const char* const states[3] = {"0", "1", "absent"};
    for (int i = 0; i < 3; ++i) Seed(kZoneMap, kNames[i], states[i]);
    const std::string before = ZoneMap();
    app.SaveInternetSettings();
    app.ApplyInternetSettings();
    ASSERT_NE(ZoneMap(), before);
    {
        ZAVO3 next;
        next.SaveInternetSettings();
        EXPECT_EQ(ZoneMap(), before);
        next.ApplyInternetSettings();
        next.RestoreInternetSettings();
        EXPECT_EQ(ZoneMap(), before);
        EXPECT_EQ(DumpRegistryKeyForTest(HKEY_CURRENT_USER, kKept), "(absent)");
    }
    // Only once: a start after an orderly end finds nothing to put back.
    ZAVO3 third;
    Seed(kZoneMap, "ProxyBypass", "5");
    third.SaveInternetSettings();
    EXPECT_NE(ZoneMap().find("ProxyBypass=dword:5"), std::string::npos);
    EXPECT_EQ(LogCapture::Count(log.Text(),
                                "ZAVO3::CommandThread [INFO] : 前回の終了時に元に戻されなかった"
                                "インターネットオプションを元に戻します。"),
              1);
}

// Kept values that cannot be written (the page's settings then stay out too), and kept values
// that are not this program's (dropped, and the save goes on).
TEST_F(InternetSettingsTest, KeptValuesThatCannotBeWrittenOrReadLeaveTheUsersSettings) {
    Seed(kZoneMap, "AutoDetect", "0");
    const std::string before = ZoneMap();
    app.SaveInternetSettings();
    const std::filesystem::path blocker = RegistryFilePath(HKEY_CURRENT_USER) + ".tmp";
    std::filesystem::create_directories(blocker);
    app.ApplyInternetSettings();
    std::filesystem::remove(blocker);
    EXPECT_EQ(ZoneMap(), before);

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, kKept, KEY_ALL_ACCESS, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueEx(key, "SavedZoneMap", REG_BINARY, "\x01\x01", 2);
    RegCloseKey(key);
    ZAVO3 next;
    next.SaveInternetSettings();
    EXPECT_EQ(DumpRegistryKeyForTest(HKEY_CURRENT_USER, kKept), "(absent)");
    EXPECT_EQ(ZoneMap(), before);

    // Kept values whose zone-map key has gone since: nothing of a page's is left to take back,
    // and nothing is owed.
    next.ApplyInternetSettings();
    ASSERT_NE(DumpRegistryKeyForTest(HKEY_CURRENT_USER, kKept), "(absent)");
    ASSERT_EQ(RegDeleteTree(HKEY_CURRENT_USER, kZoneMap), ERROR_SUCCESS);
    ZAVO3 third;
    third.SaveInternetSettings();
    EXPECT_EQ(DumpRegistryKeyForTest(HKEY_CURRENT_USER, kKept), "(absent)");
    const std::string text = log.Text();
    EXPECT_EQ(LogCapture::Count(text, "ZAVO3::CommandThread [ERROR] : インターネットオプションの元の"
                                      "設定をレジストリに保存できませんでした(エラーコード:1016)。"),
              1)
        << text;
    EXPECT_EQ(LogCapture::Count(text, "設定できませんでした"), 0) << "nothing else was tried";
    EXPECT_EQ(LogCapture::Count(text, "ZAVO3::CommandThread [WARN] : 保存されていたインターネットオ"
                                      "プションの元の設定が読み取れないため、削除します。"),
              1);
    EXPECT_EQ(LogCapture::Count(text, "を取得しました(設定値:0)。"), 2) << "two runs saved";
}

// The registry cannot be written when the last page leaves: the restore logs what it could not
// put back and tries again until it can.
TEST_F(InternetSettingsTest, ARestoreThatFailsIsLoggedAndTriedAgainUntilItIsDone) {
    Seed(kZoneMap, "AutoDetect", "0");
    Seed(kZoneMap, "IntranetName", "1");
    const std::string before = ZoneMap();
    // One clock from the start: the lines' limit counts its periods on it.
    platform::UseManualClockForTest(0, 0);
    app.SaveInternetSettings();
    app.ApplyInternetSettings();
    const std::string applied = ZoneMap();
    const std::filesystem::path blocker = RegistryFilePath(HKEY_CURRENT_USER) + ".tmp";
    std::filesystem::create_directories(blocker);
    std::thread commands([&] { app.CommandThread(); });
    app.PostCommand(COMMAND_SERVER_CONFIG_PAUSE, 0, "");
    const std::string logFile = log.dir() + "/capture.log";
    const char* const notWritten =
        "ZAVO3::CommandThread [ERROR] : インターネットオプション「他のゾーンに指定されていないローカ"
        "ル(イントラネット)のサイト全てを含める」を設定できませんでした(エラーコード:1016)。";
    EXPECT_TRUE(testenv::WaitUntil(
        [&] { return testenv::ReadFile(logFile).find(notWritten) != std::string::npos; }, 10000));
    EXPECT_EQ(ZoneMap(), applied);
    std::filesystem::remove(blocker);
    EXPECT_TRUE(testenv::WaitUntil(
        [&] {
            platform::AdvanceClockForTest(60000);
            return ZoneMap() == before;
        },
        10000));
    app.PostCommand(COMMAND_QUIT, 0, "");
    commands.join();
    platform::UseRealClockForTest();
    EXPECT_EQ(ZoneMap(), before);
    const std::string text = log.Text();
    EXPECT_GE(LogCapture::Count(text, notWritten), 1);
    EXPECT_NE(text.rfind("「他のゾーンに指定されていないローカル(イントラネット)のサイト全てを含め"
                         "る」を設定しました(設定値:1)。"),
              std::string::npos);
}

// Each plain request of a page applies the settings again: once they are in place, that writes
// nothing (a registry change is a new file renamed over the old one, a new inode).
TEST_F(InternetSettingsTest, ApplyingWhatIsAppliedWritesNothing) {
    Seed(kZoneMap, "AutoDetect", "0");
    app.SaveInternetSettings();
    app.ApplyInternetSettings();
    const std::string file = RegistryFilePath(HKEY_CURRENT_USER);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    for (int i = 0; i < 5; ++i) app.ApplyInternetSettings();
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(InternetSettingsTest, ApplyDetectsTheIntranetFromWindows8On) {
    Seed(kZoneMap, "AutoDetect", "absent");
    for (const auto& [version, autoDetect] :
         {std::pair{"6.1", "0"}, std::pair{"6.2", "1"}, std::pair{"10.0", "1"}}) {
        session.Settings(std::string("os.version = ") + version + "\n");
        app.ApplyInternetSettings();
        EXPECT_NE(ZoneMap().find(std::string("AutoDetect=dword:") + autoDetect), std::string::npos)
            << version;
    }
}

TEST_F(InternetSettingsTest, ProxyChoiceFollowsTheConfigurationAndTheUsersProxy) {
    const std::string list = "http=proxy.example:8080;https=secure.example:3128";
    const std::string fits(255, 'p'), tooLong(256, 'p');
    const char* const enables[] = {"absent", "0", "1"};
    const std::string servers[] = {"absent", "text:proxy.example:8080", "text:" + list,
                                   "text:" + fits, "text:" + tooLong};
    const char* const configured[] = {nullptr, "", "configured.example:3128"};
    for (const char* enable : enables) {
        for (const std::string& server : servers) {
            Seed(kSettings, "ProxyEnable", enable);
            Seed(kSettings, "ProxyServer", server);
            for (int use = 0; use <= 3; ++use) {
                for (const char* set : configured) {
                    SCOPED_TRACE(testing::Message()
                                 << "use " << use << " enable " << enable << " server " << server
                                 << " configured " << (set ? set : "(absent)"));
                    Config local;
                    std::string text = "network.proxy.use: " + std::to_string(use) + "\n";
                    if (set) text += std::string("network.proxy.server: \"") + set + "\"\n";
                    local.LoadFromText(text);
                    Config* const saved = Config::Instance;
                    Config::Instance = &local;
                    const std::unique_ptr<std::string> proxy = app.GetProxy();
                    Config::Instance = saved;

                    std::string expected;  // empty: no proxy
                    if (use == 2 && set) expected = set;
                    if (use == 1 && std::string(enable) == "1" && server != "text:" + tooLong &&
                        server != "absent")
                        expected = server.substr(5);
                    EXPECT_EQ(proxy ? *proxy : std::string(), expected);
                }
            }
        }
    }
}

TEST_F(InternetSettingsTest, ProxyWithoutAnyConfigurationOrKeyIsNone) {
    Config* const saved = Config::Instance;
    Config::Instance = nullptr;
    EXPECT_EQ(app.GetProxy(), nullptr);
    Config::Instance = saved;
    app.config.LoadFromText("network.proxy.use: 1\n");
    EXPECT_EQ(app.GetProxy(), nullptr);
    EXPECT_NE(log.Text().find("ZAVO3::GetProxy [ERROR] : インターネットオプションのレジストリ情報に"
                              "アクセスできませんでした(エラーコード:2)。"),
              std::string::npos);
}

TEST_F(InternetSettingsTest, ThreadsAskingForTheProxyWhileItChangesGetWholeTexts) {
    Seed(kSettings, "ProxyEnable", "1");
    Seed(kSettings, "ProxyServer", "text:a.example:1");
    app.config.LoadFromText("network.proxy.use: 1\n");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, asked{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 4; ++t) {
        askers.emplace_back([&] {
            while (!stop) {
                auto proxy = app.GetProxy();
                if (!proxy || (*proxy != "a.example:1" && *proxy != "bb.example:22")) ++bad;
                ++asked;
            }
        });
    }
    for (int i = 0; i < 20; ++i)
        Seed(kSettings, "ProxyServer", i % 2 ? "text:a.example:1" : "text:bb.example:22");
    stop = true;
    for (auto& t : askers) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(asked, 0);
}

}  // namespace
