// "--uninstall" of the installed program: what it removes, what it leaves, and Cancel.
#include "SetupRig.h"
#include "fakes/LogCapture.h"
#include "setup/Installation.h"
#include "setup/Uninstallation.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;
using setup_rig::Rig;

// Each test starts from the real program copied into the session's install folder, registered to
// start at log-in and as uninstallable, and already running.
class UninstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        exe = rig.session.Install(ZAVO_PROGRAM, rig.session.InstallDir(), "ZAVO3.1.exe");
        // The endpoint on a port of its own: tests run side by side.
        testenv::WriteFile(rig.session.InstallDir() / "ZAVO3.1.setting",
                           "websocket.server.port: 0\n");
        // Set before the Installation below is built from rig.link, so the entries it writes carry
        // the installed copy's path.
        rig.link.paths.exePath = exe.string();
        rig.TrustAuthority();
        Installation installed(rig.link);
        installed.RegisterStartAtLogIn();
        installed.WriteUninstallEntry();
        ASSERT_TRUE(fs::exists(autostart));
        // The installed program runs.
        ASSERT_TRUE(rig.session.Start(running, exe, {}));
        // Waits for the running copy's start line in the install log, so the uninstall always
        // meets a program that is up.
        ASSERT_TRUE(testenv::WaitUntil(
            [&] { return rig.InstallLog().find("ZAVO3.1 開始します。") != std::string::npos; },
            10000));
    }
    // Scripts the one answer for the uninstall's confirmation, runs "--uninstall" from the
    // installed copy and returns its exit code; a child that does not end within 20 seconds only
    // fails an EXPECT.
    int Uninstall(const std::string& answer) {
        rig.Script(answer + "\n");
        testenv::Child c;
        EXPECT_TRUE(rig.session.Start(c, exe, {"--uninstall"}));
        EXPECT_TRUE(c.Wait(20000));
        return c.ExitCode();
    }

    Rig rig;
    fs::path exe;
    // Initialized after rig because rig is declared first; moving this field above rig would call
    // Home() on an unbuilt rig.
    fs::path autostart = rig.session.Home() / ".config/autostart/ZAVO3.1.desktop";
    testenv::Child running;
};

TEST_F(UninstallTest, OkRemovesTheProgramsOwnAndLeavesTheAuthority) {
    EXPECT_EQ(Uninstall("OK"), 0);
    EXPECT_TRUE(running.Wait(5000)) << "the running copy was not ended";
    EXPECT_EQ(rig.Dump(HKEY_CURRENT_USER, kRunKey).find("ZAVO3.1="), std::string::npos);
    EXPECT_EQ(rig.Dump(HKEY_CURRENT_USER, kUninstallEntryKey), "(absent)");
    EXPECT_FALSE(fs::exists(autostart));
    const auto boxes = rig.JournalLines("messagebox\tZAVO3.1\t");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NE(boxes[0].find("をアンインストールします。\\n宜しいですか？\t0x00000121\t"),
              std::string::npos);
    EXPECT_NE(boxes[1].find("\tZAVO3.1 のアンインストールが完了しました。\t0x00000040\t"),
              std::string::npos);
    // The folder goes away after the program has ended, so it is polled rather than checked once.
    EXPECT_TRUE(testenv::WaitUntil([&] { return !fs::exists(rig.session.InstallDir()); }, 10000))
        << "the install folder is still there";
    EXPECT_TRUE(fs::exists(rig.session.DataHome()));
    EXPECT_TRUE(Rig::Holds(CertStoreLocation::CurrentUser, Rig::Thumbprint("ca.crt")));
    // Once more: nothing left to remove, and it still ends with 0.
    rig.session.Install(ZAVO_PROGRAM, rig.session.InstallDir(), "ZAVO3.1.exe");
    // Only the program is back, without its registrations, yet a second uninstall still ends with
    // 0.
    EXPECT_EQ(Uninstall("OK"), 0);
    // The folder is removed by a tool that runs on after the program: its journal line tells
    // when it is done (until then it may still write into the session).
    EXPECT_TRUE(testenv::WaitUntil(
        [&] { return rig.JournalLines("tool\tcmd.exe\t").size() == 2; }, 10000))
        << rig.Journal();
}

TEST_F(UninstallTest, CancelRemovesNothing) {
    // Cancel ends the uninstall with exit code 1, and the checks below find every entry still in
    // place.
    EXPECT_EQ(Uninstall("CANCEL"), 1);
    EXPECT_TRUE(running.Running());
    EXPECT_NE(rig.Dump(HKEY_CURRENT_USER, kRunKey).find("ZAVO3.1="), std::string::npos);
    EXPECT_NE(rig.Dump(HKEY_CURRENT_USER, kUninstallEntryKey), "(absent)");
    EXPECT_TRUE(fs::exists(autostart));
    EXPECT_TRUE(fs::exists(exe));
    // Cancel leaves the fixture's copy running, so the test ends it itself.
    running.Signal(SIGTERM);
    EXPECT_TRUE(running.Wait(10000));
}

TEST_F(UninstallTest, WithoutAnAbsoluteDataFolderNothingIsRemovedAndTheLogSaysSo) {
    running.Signal(SIGTERM);
    ASSERT_TRUE(running.Wait(10000));
    zavo_test::LogCapture log;
    for (const char* folder : {"", "relative/share"}) {
        rig.link.paths.localAppDataDir = folder;
        EXPECT_EQ(Uninstallation(rig.link).Run(), 0);
    }
    // Each of the two runs, with an empty and with a relative folder, counts one termination and
    // shows one message box, so both totals are 2.
    EXPECT_EQ(rig.link.terminations, 2);
    EXPECT_EQ(rig.JournalLines("messagebox\t").size(), 2u);
    const std::string text = log.Text();
    EXPECT_NE(text.find("[WARN]"), std::string::npos) << text;
    EXPECT_NE(text.find("relative/share"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(exe));
}

}  // namespace
