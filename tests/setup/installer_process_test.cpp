// The installer dialog: its rows, and what OK and Cancel do.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

#include "SetupRig.h"
#include "platform/files/user.h"
#include "platform/process/processes.h"
#include "setup/Installation.h"
#include "setup/Installer.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;
using setup_rig::Rig;

// The installed copy runs on its own: a session of its own, and none of the installer's terminal
// or output (a pipe of the installer's output would stay open for as long as it runs).
const std::string kDetached = " session=1 stdin=/dev/null stdout=/dev/null stderr=/dev/null";
const std::string kZavo2Key = std::string(kUninstallKey) + "\\ZAVO2";
const std::string kZavo3Key =
    std::string(kUninstallKey) + "\\{C14D62A9-5E8B-4B73-9F2E-08A7D3B61C95}";

// The rig with the probe program as the running program: its starts are reported.
class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        report = rig.session.Root() / "probe.txt";
        ::setenv("ZAVO_TEST_PROBE", report.c_str(), 1);
        fs::remove(rig.link.paths.exePath);
        rig.session.Install(fs::path(ZAVO_BIN_DIR) / "start_probe",
                            fs::path(rig.link.paths.exePath).parent_path(), "Setup.exe");
    }
    void TearDown() override {
        ::unsetenv("ZAVO_TEST_PROBE");
        ::unsetenv("ZAVO_TEST_PROBE_INSTALL_EXIT");
    }
    // Runs the dialog to its end; its result.
    int Run() {
        Installer dialog(rig.link);
        const int result = dialog.DoModal();
        needsAdmin = dialog.needsAdmin;
        return result;
    }
    // The report lines of the probe's starts, once `count` of them are there.
    std::vector<std::string> Starts(std::size_t count) {
        std::vector<std::string> out;
        testenv::WaitUntil(
            [&] {
                out.clear();
                std::istringstream in(testenv::ReadFile(report));
                for (std::string line; std::getline(in, line);) out.push_back(line);
                return out.size() >= count;
            },
            count ? 10000 : 0);
        return out;
    }
    bool Shown(const char* text) const { return rig.Journal().find(text) != std::string::npos; }
    std::string Prefix() const {
        const std::string dir = rig.session.InstallDir().string();
        return " cwd=" + dir;
    }

    Rig rig;
    fs::path report;
    bool needsAdmin = false;
};

TEST_F(InstallerTest, TheRowsAndWhetherAdministratorRightsAreNeeded) {
    struct Row {
        bool trusted, zavo2, zavo3;
        std::vector<std::string> steps;
    } rows[] = {
        {true,
         false,
         false,
         {"ZAVO3.1の実行ファイルをコピーします", "ログイン時自動起動を設定します"}},
        {false,
         false,
         false,
         {"ZAVO3.1の実行ファイルをコピーします", "証明書のインストールを行います(要:管理者権限)",
          "ログイン時自動起動を設定します"}},
        {true,
         true,
         true,
         {"ZAVO3.1の実行ファイルをコピーします",
          "旧バージョン(ZAVO2)のアンインストールを行います(要:管理者権限)",
          "旧バージョン(ZAVO3)のアンインストールを行います(要:管理者権限)",
          "ログイン時自動起動を設定します"}},
        {false,
         false,
         true,
         {"ZAVO3.1の実行ファイルをコピーします",
          "旧バージョン(ZAVO3)のアンインストールを行います(要:管理者権限)",
          "証明書のインストールを行います(要:管理者権限)", "ログイン時自動起動を設定します"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.trusted << r.zavo2 << r.zavo3);
        Rig row;
        if (r.trusted) row.TrustAuthority();
        if (r.zavo2) row.SetValue(HKEY_LOCAL_MACHINE, kZavo2Key, "UninstallString", "");
        if (r.zavo3) row.SetValue(HKEY_LOCAL_MACHINE, kZavo3Key, "InstallLocation", "");
        row.Script("CANCEL\nOK\n");
        Installer dialog(row.link);
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
        EXPECT_EQ(dialog.needsAdmin, r.steps.size() > 2);
        const auto cells = row.JournalLines("dialog\tcell\t129\t1009\t");
        ASSERT_EQ(cells.size(), 2 * r.steps.size());
        for (std::size_t i = 0; i < r.steps.size(); ++i) {
            const std::string head = "dialog\tcell\t129\t1009\t" + std::to_string(i);
            EXPECT_EQ(cells[2 * i], head + "\t0\t(" + std::to_string(i + 1) + ")");
            EXPECT_EQ(cells[2 * i + 1], head + "\t1\t" + r.steps[i]);
        }
        EXPECT_FALSE(fs::exists(row.session.InstallDir()));
    }
}

TEST_F(InstallerTest, CancelAsksAndAnsweringCancelKeepsItOpen) {
    rig.Script("CANCEL\nCANCEL\nCANCEL\nOK\n");
    EXPECT_EQ(Run(), IDCANCEL);
    const auto boxes = rig.JournalLines("messagebox\t");
    ASSERT_EQ(boxes.size(), 2u);
    for (const auto& b : boxes)
        EXPECT_NE(b.find("\tインストールを中止します。\\n宜しいですか？\t0x00000121\tOK,CANCEL\t"),
                  std::string::npos)
            << b;
    EXPECT_EQ(rig.JournalLines("dialog\tenable\t").size(), 0u);
    EXPECT_EQ(rig.link.terminations, 0);
}

TEST_F(InstallerTest, NobodyToAnswerItMeansNothingIsInstalled) {
    // No script, no terminal, no desktop: not a consent to trust the authority and start at
    // log-in.
    EXPECT_EQ(Run(), IDCANCEL);
    EXPECT_EQ(rig.link.terminations, 0);
    EXPECT_FALSE(fs::exists(rig.link.paths.installedExePath));
    EXPECT_EQ(rig.Dump(HKEY_CURRENT_USER, kRunKey), "(absent)");
    EXPECT_TRUE(Starts(0).empty());
    EXPECT_TRUE(Shown("dialog\tanswer\t129\tCANCEL\tunshown\ndialog\tclose\t129\t2\n"))
        << rig.Journal();
    EXPECT_FALSE(Shown("messagebox\t")) << rig.Journal();
}

TEST_F(InstallerTest, WithoutANeedForRightsItInstallsHereAndStartsTheInstalledCopy) {
    rig.TrustAuthority();
    rig.Script("OK\n");
    EXPECT_EQ(Run(), IDOK);
    EXPECT_EQ(rig.link.terminations, 1);
    EXPECT_EQ(testenv::ReadFile(rig.link.paths.installedExePath),
              testenv::ReadFile(rig.link.paths.exePath));
    const auto starts = Starts(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], "args=" + Prefix() + " admin=0" + kDetached) << starts[0];
    EXPECT_NE(rig.Dump(HKEY_CURRENT_USER, kRunKey), "(absent)");
    const std::string j = rig.Journal();
    const auto running =
        j.find("dialog\ttext\t129\t1008\tZAVO3.1 のインストールを実行中です・・・\n");
    const auto done = j.find("dialog\ttext\t129\t1008\tZAVO3.1 のインストールが完了しました。\n");
    const auto message = j.find("\tZAVO3.1 のインストールが完了しました。\t0x00000040\tOK\t");
    ASSERT_NE(running, std::string::npos) << j;
    EXPECT_NE(j.find("dialog\tenable\t129\t1\tdisabled\ndialog\tenable\t129\t2\tdisabled\n"),
              std::string::npos);
    EXPECT_LT(running, done);
    EXPECT_LT(done, message);
    EXPECT_NE(message, std::string::npos);
}

TEST_F(InstallerTest, TheElevatedInstallationInTheInstalledCopyAndItsOutcomes) {
    struct Row {
        const char* what;
        const char* script;
        const char* exit;  // of the "--install" run
        bool started;
        const char* message;  // shown by the dialog; null: none
        bool launched;
    } rows[] = {
        {"success", "OK\nYES\n", "0", true, "ZAVO3.1 のインストールが完了しました。", true},
        {"consent declined", "OK\nNO\n", "0", false, "インストーラの起動に失敗しました。", false},
        {"no exit code", "OK\nYES\n", "kill", true,
         "インストーラの起動(管理者権限)に失敗しました。", false},
        {"the installation failed", "OK\nYES\n", "130", true, nullptr, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove(report);
        fs::remove(rig.session.Journal());
        rig.Script(r.script);
        ::setenv("ZAVO_TEST_PROBE_INSTALL_EXIT", r.exit, 1);
        EXPECT_EQ(Run(), IDOK);
        EXPECT_TRUE(needsAdmin);
        const auto starts = Starts(r.started ? (r.launched ? 2 : 1) : 0);
        ASSERT_EQ(starts.size(), r.started ? (r.launched ? 2u : 1u) : 0u);
        if (r.started) {
            EXPECT_EQ(starts[0].rfind("args=--install" + Prefix() + " admin=1 session=0 ", 0), 0u)
                << starts[0];
        }
        if (r.launched) {
            EXPECT_EQ(starts[1], "args=" + Prefix() + " admin=0" + kDetached);
        }
        // The consent, then the dialog's own message, if any.
        const auto boxes = rig.JournalLines("messagebox\t");
        ASSERT_EQ(boxes.size(), r.message ? 2u : 1u) << rig.Journal();
        EXPECT_NE(boxes[0].find("\t管理者権限の確認\t次のプログラムを管理者権限で実行します。"),
                  std::string::npos)
            << boxes[0];
        if (r.message) {
            EXPECT_NE(boxes[1].find(r.message), std::string::npos) << boxes[1];
        }
        // The copy stays in place in every case.
        EXPECT_TRUE(fs::exists(rig.link.paths.installedExePath));
        // The next row copies over it again: the started copies must have ended, and the kernel
        // must have let go of the file they ran (a copy on its way out may still hold it).
        const std::string installed = rig.link.paths.installedExePath;
        EXPECT_TRUE(testenv::WaitUntil(
            [&] {
                auto procs = ProcessSnapshot();
                if (!procs || std::any_of(procs->begin(), procs->end(), [](const auto& p) {
                        return p.imageName == "ZAVO3.1.exe";
                    }))
                    return false;
                const int fd = ::open(installed.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0) return false;
                ::close(fd);
                return true;
            },
            10000));
    }
}

TEST_F(InstallerTest, ACopyThatCannotBeMadeIsReportedAndNothingStarts) {
    rig.TrustAuthority();
    // A file where the install folder belongs.
    testenv::WriteFile(rig.session.InstallDir(), "in the way");
    rig.Script("OK\n");
    EXPECT_EQ(Run(), IDOK);
    EXPECT_TRUE(
        Shown("アプリケーションのインストールに失敗しました。\\n"
              "フォルダまたはファイルを作成する事ができませんでした。"));
    EXPECT_FALSE(Shown("のインストールが完了しました。"));
    EXPECT_TRUE(Starts(0).empty());
    EXPECT_EQ(rig.Dump(HKEY_CURRENT_USER, kRunKey), "(absent)");
}

TEST_F(InstallerTest, ARunningInstalledCopyThatWasNotEndedCannotBeOverwritten) {
    rig.TrustAuthority();
    rig.session.Install(fs::path(ZAVO_BIN_DIR) / "start_probe", rig.session.InstallDir(),
                        "ZAVO3.1.exe");
    const fs::path hold = rig.session.Root() / "hold";
    testenv::Child running;
    std::vector<std::string> env = rig.session.Environment();
    env.push_back("ZAVO_TEST_PROBE_HOLD=" + hold.string());
    ASSERT_TRUE(running.Start(rig.link.paths.installedExePath, {}, env, ""));
    rig.Script("OK\n");
    EXPECT_EQ(Run(), IDOK);
    EXPECT_TRUE(Shown("アプリケーションのインストールに失敗しました。"));
    testenv::WriteFile(hold, "");
    EXPECT_TRUE(running.Wait(10000));
}

// The real program as the installer of a new version over an installed one: a kill in the middle
// of its copy leaves the installed program whole and runnable (the old one, or the new one), and
// the next installation puts the new one in its place.
TEST(InstallerKilled, AReinstallKilledInItsCopyLeavesARunnableProgram) {
    Rig rig;
    rig.TrustAuthority();
    const fs::path installed = rig.session.InstallDir() / "ZAVO3.1.exe";
    rig.session.Install(ZAVO_PROGRAM, rig.session.InstallDir(), "ZAVO3.1.exe");
    testenv::WriteFile(rig.session.InstallDir() / "ZAVO3.1.setting", "websocket.server.port: 0\n");
    const std::string old = testenv::ReadFile(installed);
    // The new version: the program with bytes after its end, long enough to take a while to copy.
    const fs::path setup = rig.session.Install(ZAVO_PROGRAM, rig.session.Root() / "download",
                                               "ZAVO3.1.exe");
    {
        std::ofstream pad(setup, std::ios::binary | std::ios::app);
        pad << std::string(std::size_t{96} << 20, '\0');
    }
    const std::string fresh = testenv::ReadFile(setup);

    // Killed at the first write of the copy, wherever it goes.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, rig.session.InstallDir().c_str(), IN_MODIFY), 0);
    rig.Script("OK\n");
    testenv::Child installer;
    ASSERT_TRUE(rig.session.Start(installer, setup, {}));
    bool copying = false;
    for (int turn = 0; turn < 500 && !copying && installer.Running(); ++turn) {
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        alignas(inotify_event) char events[4096];
        const ssize_t n = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            if (e->len > 0 && std::string(e->name).rfind("ZAVO3.1.exe", 0) == 0) copying = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    installer.Signal(SIGKILL);
    ::close(watch);
    ASSERT_TRUE(installer.Wait(10000));
    ASSERT_TRUE(copying) << "the installer did not copy";
    const std::string after = testenv::ReadFile(installed);
    EXPECT_TRUE(after == old || after == fresh)
        << "the installed program is cut: " << after.size() << " bytes";
    testenv::Child monitor;
    ASSERT_TRUE(rig.session.Start(monitor, installed, {"--monitor"}));
    ASSERT_TRUE(monitor.Wait(30000));
    EXPECT_EQ(monitor.ExitCode(), 0) << "the installed program runs";

    // The next installation, to its end: the new program in place, nothing left beside it.
    rig.Script("OK\n");
    testenv::Child again;
    ASSERT_TRUE(rig.session.Start(again, setup, {}));
    ASSERT_TRUE(again.Wait(60000));
    EXPECT_EQ(again.ExitCode(), 0);
    EXPECT_TRUE(testenv::ReadFile(installed) == fresh);
    EXPECT_FALSE(fs::exists(installed.string() + ".new"));
    // The installation started the installed copy: it is ended again.
    testenv::Child end;
    ASSERT_TRUE(rig.session.Start(end, installed, {"--monitor"}));
    ASSERT_TRUE(end.Wait(30000));
    EXPECT_TRUE(testenv::WaitUntil(
        [] {
            auto procs = ProcessSnapshot();
            return procs && std::none_of(procs->begin(), procs->end(), [](const auto& p) {
                       return p.imageName == "ZAVO3.1.exe";
                   });
        },
        10000));
}

}  // namespace
