// The application object in this process, with its program path in a temp folder.
#include <stdexcept>

#include <gtest/gtest.h>

#include "ProgramFixture.h"
#include "app/ZAVO3.h"
#include "platform/system/resource.h"
#include "platform/system/versionblock.h"

namespace {

namespace fs = std::filesystem;

// Points the program path at the temp folder and records each command code it runs. Code 0x7777
// throws after being recorded, so it shows in ran but never reaches ZAVO3::ExecuteCommand. A
// WM_COMMAND with id 1 throws out of OnCommand. RunLoop calls Run from the test.
class TestApp : public ZAVO3 {
public:
    fs::path program;
    std::vector<int> ran;
    // Guards ran while ExecuteCommand appends to it; the tests read ran only after ExitInstance,
    // which they check has let go of the command thread.
    std::mutex ranLock;

    std::string ProgramPath() override { return program.string(); }
    void ExecuteCommand(const Command& c) override {
        {
            std::lock_guard<std::mutex> lock(ranLock);
            ran.push_back(c.code);
        }
        if (c.code == 0x7777) throw std::runtime_error("boom");
        ZAVO3::ExecuteCommand(c);
    }
    void OnCommand(unsigned id) override {
        if (id == 1) throw std::runtime_error("escaped");
    }
    int RunLoop() { return Run(); }
};

class ZAVO3Test : public ::testing::Test {
protected:
    // Enter comes first so that the session's folders exist before the setting file is written.
    // The setting sends the log to dir/log/test.log, which Log() reads.
    void SetUp() override {
        session.Enter();
        dir = session.Root() / "prog";
        app.program = dir / "ZAVO3.1.exe";
        testenv::WriteFile(dir / "ZAVO3.1.setting", "logger.file.name: \"" +
                                                        (dir / "log/test.log").string() +
                                                        "\"\nwebsocket.server.port: 0\n");
        // The temp folder is not the install folder, and outside it only a "--debug" start goes on
        // without the installer's question.
        app.cmdLine = "--debug";
    }
    std::string Log() { return testenv::ReadFile(dir / "log/test.log"); }

    testenv::Session session;
    fs::path dir;
    TestApp app;
};

TEST_F(ZAVO3Test, PathsFollowTheProgramAndTheApplicationDataFolder) {
    ASSERT_TRUE(app.InitInstance());
    EXPECT_EQ(app.exePath, app.program.string());
    EXPECT_EQ(app.exeDir, dir.string());
    EXPECT_EQ(app.exeFileName, "ZAVO3.1.exe");
    EXPECT_EQ(app.Paths().confPath, (dir / "ZAVO3.1.conf").string());
    EXPECT_EQ(app.Paths().settingPath, (dir / "ZAVO3.1.setting").string());
    EXPECT_EQ(app.updateDir, (dir / ".update").string());
    EXPECT_EQ(app.localAppDataDir, session.DataHome().string());
    EXPECT_EQ(app.installDir, session.InstallDir().string());
    EXPECT_EQ(app.installedExePath, (session.InstallDir() / "ZAVO3.1.exe").string());
    EXPECT_EQ(app.productVersionText, "3.1.1.5");
    EXPECT_EQ(app.appId, "ZAVO3.1");
    EXPECT_TRUE(app.debugMode);
    EXPECT_NE(app.instanceMutex, nullptr);
    EXPECT_EQ(Config::Instance, &app.config);
    EXPECT_EQ(Logger::Instance.load(), &app.log);
    EXPECT_EQ(app.ExitInstance(), 0);
}

// The expected order is COMMAND_SAVE_INTERNET_SETTINGS, then the two commands posted here in
// order, then COMMAND_QUIT from the shutdown. The run of 0x4242 after the throwing 0x7777 shows
// that the thread kept taking commands.
TEST_F(ZAVO3Test, ShutdownRunsOnceAndEndsTheLogLast) {
    ASSERT_TRUE(app.InitInstance());
    app.PostCommand(0x7777, 0, "");  // a handler that throws does not end the thread
    app.PostCommand(0x4242, 0, "");
    EXPECT_EQ(app.ExitInstance(), 0);
    EXPECT_FALSE(app.commandThread.Held());
    EXPECT_EQ(app.instanceMutex, nullptr);
    EXPECT_EQ(app.ran,
              (std::vector<int>{COMMAND_SAVE_INTERNET_SETTINGS, 0x7777, 0x4242, COMMAND_QUIT}));
    // A second call (end of session during the shutdown) returns at once.
    app.exitCode = 3;
    EXPECT_EQ(app.ExitInstance(), 3);
    std::string log = Log();
    EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_NE(log.find("boom"), std::string::npos);
    auto ending = log.find("ZAVO3.1 終了します。");
    ASSERT_NE(ending, std::string::npos);
    EXPECT_EQ(log.find("ZAVO3.1 終了します。", ending + 1), std::string::npos);
    // "ログ出力 終了" must come after the ending line, so the log is closed after everything else has
    // written to it.
    EXPECT_NE(log.find("ログ出力 終了", ending), std::string::npos);
    // Commands posted after the stop are taken by nobody and freed with the queue.
    app.PostCommand(COMMAND_APPLY_UPDATE, 0, "");
}

TEST_F(ZAVO3Test, AnExceptionOutOfTheLoopStillShutsDownAndGivesMinusOne) {
    ASSERT_TRUE(app.InitInstance());
    // This goes on the thread's own queue. Run dispatches it to OnCommand with id 1, whose
    // exception leaves the loop, and the expected result is -1.
    platform::ui::CurrentQueue().Post({0, platform::ui::WM_COMMAND, 1, 0});
    EXPECT_EQ(app.RunLoop(), -1);
    EXPECT_FALSE(app.commandThread.Held());
    EXPECT_NE(Log().find("ZAVO3.1 終了します。"), std::string::npos);
}

TEST_F(ZAVO3Test, QuitMessageEndsTheLoopThroughTheShutdown) {
    ASSERT_TRUE(app.InitInstance());
    // The quit code 0 becomes Run's result once the shutdown has run.
    platform::ui::PostQuitMessage(0);
    EXPECT_EQ(app.RunLoop(), 0);
    EXPECT_FALSE(app.commandThread.Held());
    EXPECT_NE(Log().find("ZAVO3.1 終了します。"), std::string::npos);
}

TEST_F(ZAVO3Test, SecondInstanceIsRefusedWithoutALog) {
    // The test takes the instance mutex first, with ownership, so InitInstance finds it already
    // there. It refuses with message box text, and no log folder is created.
    auto held = platform::CreateNamedMutex("{5B2E7C41-9D3A-4F86-A1C7-3E08D6B95F24}", true);
    ASSERT_FALSE(held.alreadyExists);
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(app.ExitInstance(), 0);
    EXPECT_FALSE(fs::exists(dir / "log"));
    EXPECT_NE(testenv::ReadFile(session.Journal()).find("アプリケーションは既に実行中です。"),
              std::string::npos);
    // The refused copy could not release what it never owned; the owner still holds it.
    auto again = platform::CreateNamedMutex("{5B2E7C41-9D3A-4F86-A1C7-3E08D6B95F24}", true);
    // The mutex still exists after the refused copy's ExitInstance, so that call did not release
    // it. Both handles are closed to leave the name free for later tests.
    EXPECT_TRUE(again.alreadyExists);
    platform::CloseNamedMutex(again.handle);
    platform::CloseNamedMutex(held.handle);
}

TEST_F(ZAVO3Test, MissingResourcesStopTheStartWithTheirMessage) {
    // The real resources are copied out before the table is swapped. Each table lists one more of
    // version, config and certificate, and ends with an empty entry. Each case should fail on the
    // first missing one with that message. The log exists only in the certificate cases, after the
    // config has been found.
    const zavo_resources::EmbeddedResource version = *platform::version_resource::Find();
    const zavo_resources::EmbeddedResource config =
        *platform::FindResource("Config", "ZAVO3.1.conf");
    const zavo_resources::EmbeddedResource crt =
        *platform::FindResource("Certificate", "server.crt");
    zavo_resources::EmbeddedResource none[] = {{}};
    zavo_resources::EmbeddedResource onlyVersion[] = {version, {}};
    zavo_resources::EmbeddedResource noCertificate[] = {version, config, {}};
    zavo_resources::EmbeddedResource noKey[] = {version, config, crt, {}};
    struct Case {
        const zavo_resources::EmbeddedResource* table;
        const char* text;
        bool logged;  // the log had started
    } cases[] = {
        {none, "バージョン情報の取得に失敗しました。", false},
        {onlyVersion, "アプリケーションの設定情報が見つかりません。", false},
        {noCertificate, "サーバー証明書が見つかりません。", true},
        {noKey, "サーバー証明書(鍵)が見つかりません。", true},
    };
    for (const auto& c : cases) {
        // The fake table is in place only around InitInstance and ExitInstance, and is put back to
        // nullptr before the checks. Each case uses a fresh TestApp, sharing only the fixture's
        // program path.
        platform::SetResourceTableForTest(c.table);
        TestApp refused;
        refused.program = app.program;
        refused.cmdLine = "--debug";
        EXPECT_FALSE(refused.InitInstance());
        EXPECT_EQ(refused.ExitInstance(), 0);
        platform::SetResourceTableForTest(nullptr);
        EXPECT_NE(testenv::ReadFile(session.Journal()).find(c.text), std::string::npos) << c.text;
        EXPECT_EQ(fs::exists(dir / "log"), c.logged) << c.text;
        EXPECT_EQ(refused.webSocket.ListeningPort(), 0) << "nothing listened";
        // Removing the log folder lets the next case's logged check start from no folder.
        fs::remove_all(dir / "log");
    }
}

}  // namespace
