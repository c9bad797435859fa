// The self-update of the installed program, end to end: a local HTTPS server offers a new version
// through the server configuration, the running program downloads it, the page asks for it, the
// new copy takes the installed program's place, and the installed program finishes the update.
#include <cstdlib>

#include <gtest/gtest.h>

#include "RunningProgram.h"
#include "fakes/ConfigServer.h"
#include "fakes/TlsPage.h"
#include "net/FileHash.h"
#include "platform/registry/registry.h"
#include "setup/Installation.h"

namespace {

using namespace program_test;
using zavo_test::ConfigServer;

class UpdateProcess : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // The build's authority, trusted by the programs this test starts.
        ::setenv("SSL_CERT_FILE", ConfigServer::AuthorityFile().c_str(), 1);
    }
    // The program is tens of megabytes: its download, hashes and copies take a while on a loaded
    // machine.
    bool WaitLong(const std::vector<std::string>& parts, std::size_t count = 1) const {
        return testenv::WaitUntil([&] { return JournalCount(parts) >= count; }, 120000);
    }
    void TearDown() override {
        // Whatever copy is still running ends with the session.
        auto monitor = InstallCopy("monitor");
        testenv::Child m;
        if (session.Start(m, monitor, {"--monitor"})) m.Wait(20000);
        ::unsetenv("SSL_CERT_FILE");
    }
};

TEST_F(UpdateProcess, TheRunningProgramDownloadsTheNewVersionAndHandsOverWhenThePageAsks) {
    // The new version: the built program with bytes after its end, so it runs and its hash
    // differs.
    std::string program = testenv::ReadFile(exe);
    ASSERT_FALSE(program.empty());
    const std::string next = program + std::string("\n-- the next version --\n");
    const fs::path nextFile = session.Root() / "next.exe";
    testenv::WriteFile(nextFile, next);
    const std::string hash = Sha256File(nextFile.string());

    ConfigServer server(true);
    server.Script("/ZAVO3.1.exe", {ConfigServer::Ok(next)});
    server.Script("/server.conf",
                  {ConfigServer::Ok("application.version: 3.1.1.5\napplication.file.hash: " + hash +
                                    "\napplication.file.url[0]: \"" +
                                    server.Url("/ZAVO3.1.exe", "localhost") + "\"\n")});
    Setting(exe.parent_path(), "server.config.url[0]: \"" +
                                   server.Url("/server.conf", "localhost") +
                                   "\"\nserver.config.reload.initial: 0\n");
    const fs::path updateDir = session.InstallDir() / ".update";

    SetZoneValue("AutoDetect", 0);
    const std::string userSettings = ZoneMap();
    testenv::Child old;
    StartRunning(old, exe);
    const int port = WaitListening(exe.parent_path());
    ASSERT_NE(port, 0);
    // Downloaded and checked: balloon 144.
    ASSERT_TRUE(WaitLong({"balloon\t", "ZAVO3.1 の最新バージョンが利用可能です。"}))
        << Journal() << Log(exe.parent_path());
    EXPECT_EQ(testenv::ReadFile(updateDir / hash / "ZAVO3.1.exe"), next);
    EXPECT_TRUE(WaitLog(exe.parent_path(),
                        "新しいバージョン[" + hash + "]の ZAVO3.1 のダウンロードを開始します。"));

    // The page's settings are in force when the page asks for the update.
    EXPECT_NE(TlsPage(port).Get("/zavo3").find("\r\n\r\nOK\r\n"), std::string::npos);
    ASSERT_TRUE(testenv::WaitUntil([&] { return ZoneMap() != userSettings; }, 10000));
    EXPECT_NE(TlsPage(port).Get("/zavo3/update").find("\r\n\r\nUPDATING\r\n"), std::string::npos);
    ASSERT_TRUE(old.Wait(60000)) << "the running copy did not end";
    EXPECT_TRUE(old.Exited());
    EXPECT_EQ(old.ExitCode(), 0);
    // The hand-over put the user's own settings back before it ended.
    EXPECT_EQ(ZoneMap(), userSettings);

    // The installed program is the new one, it runs, and it has finished the update.
    ASSERT_TRUE(WaitLong({"balloon\t", "を最新バージョン(3.1.1 rev:#5)に更新しました。"}))
        << Journal();
    EXPECT_EQ(testenv::ReadFile(exe), next);
    EXPECT_TRUE(IsRootCertInstalled()) << "the new copy's authority is trusted";
    EXPECT_NE(WaitListening(exe.parent_path(), 1), 0) << "the new copy does not run";
    EXPECT_FALSE(fs::exists(updateDir));
    EXPECT_FALSE(fs::exists(exe.string() + ".new"));
    EXPECT_NE(platform::DumpRegistryKeyForTest(platform::HKEY_CURRENT_USER, kUninstallEntryKey),
              "(absent)");
    const std::string log = Log(exe.parent_path());
    EXPECT_EQ(Count(log, kStarted), 2u) << log;
    // The old copy wrote its log out before it ended: its stop banner comes before the new start.
    const auto stop = log.find(kStopBanner);
    ASSERT_NE(stop, std::string::npos) << log;
    EXPECT_LT(stop, log.rfind(kStarted)) << log;
    EXPECT_EQ(Count(log, kEnding), 0u) << "the hand-over ends the process at once";
    EXPECT_EQ(Count(Journal(), "messagebox\t"), 0u) << Journal();
}

TEST_F(UpdateProcess, AStoredVersionThatCannotStartShowsMessage146AndTheIconComesBack) {
    // Already stored and of the right hash, but no program: the first load hands over at once.
    const fs::path content = session.Root() / "content";
    testenv::WriteFile(content, "not a program");
    const std::string hash = Sha256File(content.string());
    const fs::path stored = session.InstallDir() / ".update" / hash / "ZAVO3.1.exe";
    testenv::WriteFile(stored, "not a program");

    ConfigServer server(true);
    server.Script("/server.conf", {ConfigServer::Ok("application.file.hash: " + hash + "\n")});
    Setting(exe.parent_path(), "server.config.url[0]: \"" +
                                   server.Url("/server.conf", "localhost") +
                                   "\"\nserver.config.reload.initial: 0\n");
    testenv::Child c;
    StartRunning(c, exe);
    ASSERT_TRUE(WaitLong({"messagebox\t", "更新プログラム[" + stored.string() +
                                              "]の実行に失敗しました(エラーコード:"}))
        << Journal();
    ASSERT_TRUE(WaitJournal({"notifyicon\tadd\t"}, 2)) << Journal();
    EXPECT_EQ(JournalCount({"notifyicon\tdelete\t"}), 1u) << Journal();
    EXPECT_TRUE(c.Running());
    EXPECT_TRUE(WaitLog(exe.parent_path(), "新しいバージョン[" + hash +
                                               "]の ZAVO3.1 のダウンロードはダウンロード済みです。"));
    EndInOrder(c, SIGTERM, exe.parent_path());
}

}  // namespace
