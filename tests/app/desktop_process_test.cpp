// The program on a desktop of its own (Xvfb and a private session bus): its icon as a
// StatusNotifierItem with its menu, its balloons as notifications, its questions and dialogs as
// windows that real key presses answer, and the installer that a user double-clicks.
#include <signal.h>

#include <chrono>

#include "RunningProgram.h"
#include "fakes/Desktop.h"
#include "fakes/TlsPage.h"

namespace {

using namespace program_test;

const char* const kRestartBalloon = "問題が発生したために、ZAVO3.1 を再起動しました。";
const char* const kExitQuestion = "アプリを終了するとオークション音声の再生が";
const char* const kRestartQuestion = "アプリを再起動すると再生中のオークション音声が停止し";
const char* const kNoSipServer = "SIPサーバーの情報取得が完了していないため";
const char* const kReload = "サーバー設定情報を更新します。";

class Desktop : public ProgramTest {
protected:
    void SetUp() override {
        ZAVO_REQUIRE_DESKTOP(desktop);
        ProgramTest::SetUp();
    }
    // The toolkit says on the standard error when the program misuses it (a window used after
    // it was freed, a call on the wrong object): no such line in any output of the test.
    void TearDown() override {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(session.Root(), ec)) {
            if (e.path().extension() != ".out") continue;
            std::istringstream lines(testenv::ReadFile(e.path()));
            for (std::string line; std::getline(lines, line);)
                EXPECT_TRUE(line.find("WARNING **") == std::string::npos &&
                            line.find("CRITICAL **") == std::string::npos)
                    << e.path().filename() << ": " << line;
        }
    }

    fs::path Report(const std::string& name) const { return session.Root() / name; }
    std::string Read(const std::string& name) const { return testenv::ReadFile(Report(name)); }
    bool WaitFor(const std::string& name, const std::string& text, std::size_t count = 1) const {
        return testenv::WaitUntil([&] { return Count(Read(name), text) >= count; }, 20000);
    }

    // The program as a minimal system starts it: no locale in its environment at all.
    std::vector<std::string> Env() const {
        std::vector<std::string> env = session.Environment();
        std::erase_if(env, [](const std::string& e) {
            return e.rfind("LANG=", 0) == 0 || e.rfind("LANGUAGE=", 0) == 0 ||
                   e.rfind("LC_", 0) == 0;
        });
        for (const std::string& e : desktop.Environment()) env.push_back(e);
        return env;
    }
    // A peer of tests/peers/desktop_peer.cpp on the private bus.
    void StartPeer(testenv::Child& c, const std::string& mode, const std::string& report) {
        ASSERT_TRUE(c.Start((fs::path(ZAVO_BIN_DIR) / "desktop_peer").string(),
                            {mode, Report(report).string()}, Env(), session.Root().string(),
                            Report(report + ".out").string()));
        ASSERT_TRUE(WaitFor(report, "ready\t")) << Read(report + ".out");
    }
    void Click(const std::string& service, unsigned id) {
        testenv::Child c;
        ASSERT_TRUE(c.Start((fs::path(ZAVO_BIN_DIR) / "desktop_peer").string(),
                            {"click", service, std::to_string(id)}, Env(), session.Root().string(),
                            Report("click.out").string()));
        ASSERT_TRUE(c.Wait(20000));
        EXPECT_EQ(c.ExitCode(), 0) << Read("click.out");
    }
    // The item's Activate or ContextMenu, as a host calls it.
    void Press(const std::string& service, const std::string& method) {
        testenv::Child c;
        ASSERT_TRUE(c.Start((fs::path(ZAVO_BIN_DIR) / "desktop_peer").string(),
                            {"press", service, method}, Env(), session.Root().string(),
                            Report("press.out").string()));
        ASSERT_TRUE(c.Wait(20000));
        EXPECT_EQ(c.ExitCode(), 0) << Read("press.out");
    }
    // N menu events on item `id` at once.
    void Clicks(const std::string& service, unsigned id, int count) {
        testenv::Child c;
        ASSERT_TRUE(c.Start((fs::path(ZAVO_BIN_DIR) / "desktop_peer").string(),
                            {"clicks", service, std::to_string(id), std::to_string(count)}, Env(),
                            session.Root().string(), Report("clicks.out").string()));
        ASSERT_TRUE(c.Wait(20000));
        EXPECT_EQ(c.ExitCode(), 0) << Read("clicks.out");
    }
    // The close box of the window with this title.
    void CloseBox(const std::string& title) {
        const std::string window = desktop.WaitWindow(title);
        ASSERT_FALSE(window.empty()) << title;
        testenv::Child c;
        ASSERT_TRUE(c.Start((fs::path(ZAVO_BIN_DIR) / "desktop_peer").string(), {"close", window},
                            Env(), session.Root().string(), Report("close.out").string()));
        ASSERT_TRUE(c.Wait(20000));
        EXPECT_EQ(c.ExitCode(), 0) << Read("close.out");
    }
    // Escape or the close box on the window with this title.
    void Dismiss(const std::string& title, const std::string& how) {
        if (how == "close box")
            CloseBox(title);
        else
            ASSERT_TRUE(desktop.Type(title, how));
    }
    // What the window with this title tells a window manager (desktop_peer window).
    std::string WindowReport(const std::string& title) {
        const std::string window = desktop.WaitWindow(title);
        if (window.empty()) return {};
        testenv::Child c;
        const std::string report = Report("window.out").string();
        if (!c.Start((fs::path(ZAVO_BIN_DIR) / "desktop_peer").string(), {"window", window}, Env(),
                     session.Root().string(), report) ||
            !c.Wait(20000))
            return {};
        return testenv::ReadFile(report);
    }
    void StartProgram(testenv::Child& c, const fs::path& program,
                      const std::vector<std::string>& args = {}) {
        ASSERT_TRUE(c.Start(program.string(), args, Env(), program.parent_path().string(),
                            Report("program.out").string()));
    }
    // A page on the program's endpoint joins a channel of a hall whose SIP server is unknown: the
    // program's error balloon follows.
    static void Invite(int port) {
        TlsPage page(port);
        ASSERT_TRUE(page.Upgrade());
        ASSERT_TRUE(page.Send("user u1 hall"));
        std::string answer;
        ASSERT_TRUE(page.NextStarting("user#", answer));
        ASSERT_TRUE(page.Send("invite main ch1"));
    }
    // The program started with a watcher on the bus; once its item has registered, the bus name
    // it registered with.
    std::string StartRegistered(testenv::Child& watcher, testenv::Child& program) {
        StartPeer(watcher, "watcher", "watcher");
        StartProgram(program, exe);
        EXPECT_TRUE(WaitFor("watcher", "done\t")) << Read("watcher") << Read("program.out");
        return Service();
    }
    // The bus name the program's item registered with.
    std::string Service() const {
        const std::string r = Read("watcher");
        const auto at = r.find("registered\t");
        if (at == std::string::npos) return {};
        return r.substr(at + 11, r.find('\n', at) - at - 11);
    }

    zavo_test::PrivateDesktop desktop;
};

TEST_F(Desktop, TheIconRegistersWithItsPropertiesAndMenuAndItsMenuRunsTheCommands) {
    testenv::Child watcher, notifications, program;
    StartPeer(watcher, "watcher", "watcher");
    StartPeer(notifications, "notifications", "notifications");
    StartProgram(program, exe, {"--restart"});
    ASSERT_TRUE(WaitFor("watcher", "done\t")) << Read("watcher") << Read("program.out");
    const std::string item = Read("watcher");
    for (const char* line :
         {"prop\tId\tZAVO3.1\n", "prop\tTitle\tZAVO3.1\n", "prop\tStatus\tActive\n",
          "prop\tItemIsMenu\ttrue\n", "prop\tMenu\t/MenuBar\n",
          // Every size a panel asks for, each with transparent corners.
          "prop\tIconPixmap\t16x16:1024:0,22x22:1936:0,24x24:2304:0,32x32:4096:0,48x48:9216:0\n",
          "prop\tToolTip\tZAVO3.1\n", "prop\tIconThemePath\t\n",
          "menu\t57664\tstandard\tバージョン情報(_A)...\n", "menu\t32777\tstandard\t更新確認(_U)\n",
          "\tseparator\t\n", "menu\t32779\tstandard\tZAVO3.1を再起動(_R)\n",
          "menu\t57665\tstandard\t終了(_X)\n"})
        EXPECT_NE(item.find(line), std::string::npos) << line << "\nin\n" << item;
    // The restart balloon: an error, shown by its icon, that goes away as any other.
    ASSERT_TRUE(WaitFor("notifications", "notify\t")) << Read("notifications");
    EXPECT_NE(Read("notifications")
                  .find(std::string("notify\tZAVO3.1\t0\tdialog-error\tZAVO3.1\t") +
                        kRestartBalloon + "\t1\t-1\tnone\t1\n"),
              std::string::npos)
        << Read("notifications");

    // A menu event runs its command: the check for updates, then the exit question, which Enter
    // (its default, No) answers, then Escape (No: the box has no Cancel), and then Yes.
    const std::string service = Service();
    Click(service, 32777);
    ASSERT_TRUE(
        testenv::WaitUntil([&] { return Count(Log(exe.parent_path()), kReload) == 1; }, 20000));
    // The version dialog is a window of its own: Enter (its OK) closes it.
    Click(service, 57664);
    ASSERT_TRUE(desktop.Type("バージョン情報", "Return"));
    ASSERT_TRUE(WaitJournal({"dialog\tanswer\t100\tOK\tdesktop"})) << Journal();
    Click(service, 57665);
    ASSERT_TRUE(desktop.Type("ZAVO3.1", "Return"));
    ASSERT_TRUE(WaitJournal({kExitQuestion, "\tYES,NO\tNO\tdesktop"})) << Journal();
    EXPECT_TRUE(program.Running());
    Click(service, 57665);
    ASSERT_TRUE(desktop.Type("ZAVO3.1", "Escape"));
    ASSERT_TRUE(WaitJournal({kExitQuestion, "\tYES,NO\tNO\tdesktop"}, 2)) << Journal();
    EXPECT_TRUE(program.Running());
    Click(service, 57665);
    ASSERT_TRUE(desktop.Type("ZAVO3.1", "alt+y"));
    ASSERT_TRUE(program.Wait(20000)) << Journal();
    EXPECT_EQ(program.ExitCode(), 0) << Read("program.out");
    EXPECT_EQ(JournalCount({kExitQuestion, "\tYES,NO\tYES\tdesktop"}), 1u) << Journal();
    ExpectOrderlyEnd(exe.parent_path());
}

// A host without a menu of its own calls Activate (left click) or ContextMenu (right click): the
// program opens its pop-up menu, whose item, chosen by its access key, runs its command.
TEST_F(Desktop, ActivateAndContextMenuOpenThePopUpMenuWhoseChoiceRunsItsCommand) {
    testenv::Child watcher, program;
    const std::string service = StartRegistered(watcher, program);
    ASSERT_FALSE(service.empty());
    std::size_t count = 0;
    for (const char* method : {"Activate", "ContextMenu"}) {
        SCOPED_TRACE(method);
        Press(service, method);
        ++count;
        // The menu holds the keyboard once it is up: keys go to it until it closes.
        ASSERT_TRUE(testenv::WaitUntil(
            [&] {
                desktop.Keys("u");
                return Count(Log(exe.parent_path()), kReload) >= count;
            },
            20000))
            << Journal();
        ASSERT_TRUE(WaitJournal({"popupmenu\t128\t", "\t32777\tdesktop"}, count)) << Journal();
    }
    EndInOrder(program, SIGTERM, exe.parent_path());
}

// Escape and the close box answer every question as a box that cannot be shown does (Cancel,
// else No), and leave the windows in order: no warning of the toolkit on the standard error.
TEST_F(Desktop, EscapeAndTheCloseBoxAnswerEveryQuestionAsCancelElseNo) {
    testenv::Child watcher, program;
    const std::string service = StartRegistered(watcher, program);
    ASSERT_FALSE(service.empty());
    std::size_t asked = 0;
    for (const char* how : {"Escape", "close box"}) {
        SCOPED_TRACE(how);
        ++asked;
        Click(service, 57665);
        Dismiss("ZAVO3.1", how);
        ASSERT_TRUE(WaitJournal({kExitQuestion, "\tYES,NO\tNO\tdesktop"}, asked)) << Journal();
        Click(service, 32779);
        Dismiss("ZAVO3.1", how);
        ASSERT_TRUE(WaitJournal({kRestartQuestion, "\tYES,NO\tNO\tdesktop"}, asked)) << Journal();
        EXPECT_TRUE(program.Running());
    }
    EndInOrder(program, SIGTERM, exe.parent_path());

    // The uninstall question: Cancel, and nothing is removed.
    for (const char* how : {"Escape", "close box"}) {
        SCOPED_TRACE(how);
        testenv::Child uninstall;
        StartProgram(uninstall, exe, {"--uninstall"});
        Dismiss("ZAVO3.1", how);
        ASSERT_TRUE(uninstall.Wait(20000)) << Journal();
        EXPECT_EQ(uninstall.ExitCode(), 1) << Read("program.out");
        EXPECT_TRUE(fs::exists(exe));
    }

    // The installer: Escape and its close box ask whether to stop; that question's own Escape and
    // close box keep the installer open; its OK ends it.
    testenv::Child installer;
    StartProgram(installer, InstallCopy("Downloads"));
    const std::string title = "ZAVO3.1 インストーラ";
    const std::string stop = "インストールを中止します。";
    for (const char* how : {"Escape", "close box"}) {
        SCOPED_TRACE(how);
        Dismiss(title, how);
        Dismiss("ZAVO3.1", how);
    }
    ASSERT_TRUE(WaitJournal({stop, "\tOK,CANCEL\tCANCEL\tdesktop"}, 2)) << Journal();
    EXPECT_TRUE(installer.Running());
    ASSERT_TRUE(desktop.Type(title, "Escape"));
    ASSERT_TRUE(desktop.Type("ZAVO3.1", "alt+o"));
    ASSERT_TRUE(installer.Wait(20000)) << Journal();
    EXPECT_EQ(installer.ExitCode(), 0);
    EXPECT_EQ(JournalCount({"dialog\tclose\t129\t2"}), 1u) << Journal();
}

// While the version dialog is open the program goes on: a balloon reaches the notification
// server, the menu's exit asks at once, and the dialog stays one however often it is chosen.
TEST_F(Desktop, WhileTheVersionDialogIsOpenBalloonsAndTheMenuGoOn) {
    testenv::Child watcher, notifications, program;
    StartPeer(notifications, "notifications", "notifications");
    const std::string service = StartRegistered(watcher, program);
    ASSERT_FALSE(service.empty());
    const int port = WaitListening(exe.parent_path());
    ASSERT_NE(port, 0) << Log(exe.parent_path());
    Click(service, 57664);
    const std::string dialog = "バージョン情報";
    ASSERT_FALSE(desktop.WaitWindow(dialog).empty()) << Journal();

    // A dialog, as a window manager sees it: its type, a fixed size, not in the taskbar.
    const std::string report = WindowReport(dialog);
    EXPECT_NE(report.find("type\t_NET_WM_WINDOW_TYPE_DIALOG\n"), std::string::npos) << report;
    EXPECT_NE(report.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << report;
    const auto size = report.find("size\t");
    ASSERT_NE(size, std::string::npos) << report;
    const std::string sizes = report.substr(size + 5, report.find('\n', size) - size - 5);
    const std::string min = sizes.substr(0, sizes.find('\t'));
    EXPECT_NE(min, "none") << report;
    EXPECT_EQ(sizes, min + "\t" + min) << report;

    // Nothing answers the dialog until its Return below: what comes while it is open does not
    // wait for it.
    auto dialogOpen = [&] { return JournalCount({"dialog\tclose\t100\t"}) == 0; };

    // A page's invite without the hall's SIP server: its error balloon comes at once.
    Invite(port);
    EXPECT_TRUE(WaitFor("notifications", kNoSipServer)) << Read("notifications") << Journal();
    EXPECT_TRUE(dialogOpen()) << Journal();

    // Exit from the menu: its question opens over the dialog; Escape is No.
    Click(service, 57665);
    ASSERT_FALSE(desktop.WaitWindow("ZAVO3.1").empty()) << Journal();
    EXPECT_TRUE(dialogOpen()) << Journal();
    ASSERT_TRUE(desktop.Type("ZAVO3.1", "Escape"));
    ASSERT_TRUE(WaitJournal({kExitQuestion, "\tYES,NO\tNO\tdesktop"})) << Journal();

    // Chosen again and again while it is open: still one dialog, and no click waits for later.
    Clicks(service, 57664, 300);
    EXPECT_EQ(JournalCount({"dbusmenu\tclicked\t57664"}), 1u) << Journal();
    ASSERT_TRUE(desktop.Type(dialog, "Return"));
    ASSERT_TRUE(WaitJournal({"dialog\tanswer\t100\tOK\tdesktop"})) << Journal();
    // A later command runs after anything that waited: the dialog did not open again.
    Click(service, 32777);
    ASSERT_TRUE(
        testenv::WaitUntil([&] { return Count(Log(exe.parent_path()), kReload) == 1; }, 20000));
    EXPECT_EQ(JournalCount({"dialog\topen\t100\t"}), 1u) << Journal();
    EXPECT_TRUE(program.Running());
    EndInOrder(program, SIGTERM, exe.parent_path());
}

// A box asked on another thread is on screen when the UI thread asks one of its own (a menu
// command run in that box's loop): the newer opens over it, and each is answered in turn.
TEST_F(Desktop, TheUiThreadAsksWhileAnotherThreadsBoxIsOpen) {
    testenv::Child questions;
    StartPeer(questions, "questions", "questions");
    ASSERT_TRUE(desktop.Type("main", "Return")) << Journal() << Read("questions");
    ASSERT_TRUE(WaitFor("questions", "answered\tmain\n")) << Read("questions");
    ASSERT_TRUE(desktop.Type("worker", "Return")) << Journal();
    ASSERT_TRUE(questions.Wait(20000)) << Read("questions");
    EXPECT_EQ(questions.ExitCode(), 0) << Read("questions.out");
    EXPECT_EQ(JournalCount({"messagebox\tmain\tfrom the UI thread\t", "\tOK\tOK\tdesktop"}), 1u)
        << Journal();
    EXPECT_EQ(JournalCount({"messagebox\tworker\tfrom the worker\t", "\tOK\tOK\tdesktop"}), 1u)
        << Journal();
}

// A session bus that stops answering, before the icon connects or while it is shown: the icon's
// changes and its removal wait for it only so long, and the program goes on to its end. A bus
// that answers late still gets the icon.
TEST_F(Desktop, ABusThatDoesNotAnswerHoldsTheIconOnlySoLong) {
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "paused once connected" : "paused before");
        const std::string report = connected ? "icon-connected" : "icon-unconnected";
        testenv::Child watcher;
        StartPeer(watcher, "watcher", report + "-watcher");
        if (!connected) desktop.PauseBus();
        testenv::Child icon;
        ASSERT_TRUE(icon.Start((fs::path(ZAVO_BIN_DIR) / "desktop_peer").string(), {"icon",
                               Report(report).string()}, Env(), session.Root().string(),
                               Report(report + ".out").string()));
        ASSERT_TRUE(WaitFor(report, "added\n")) << Read(report + ".out");
        if (!connected) desktop.ResumeBus();
        EXPECT_TRUE(WaitFor(report + "-watcher", "registered\t"))
            << Read(report + "-watcher") << Read(report + ".out");
        if (connected) desktop.PauseBus();
        Control("command 1\n");
        EXPECT_TRUE(WaitFor(report, "deleted\n")) << Read(report + ".out") << Journal();
        EXPECT_TRUE(icon.Wait(20000)) << Read(report + ".out");
        desktop.ResumeBus();
    }
}

// No notification server on the bus: one line at the default level says so, once, and balloons
// reach a server that comes later.
TEST_F(Desktop, WithoutANotificationServerOneLineSaysSoAndALaterServerGetsTheBalloons) {
    testenv::Child watcher, notifications, program;
    StartPeer(watcher, "watcher", "watcher");
    // The restart balloon at the start finds no server.
    StartProgram(program, exe, {"--restart"});
    const std::string missing = "通知サービス(org.freedesktop.Notifications)がありません。";
    ASSERT_TRUE(
        testenv::WaitUntil([&] { return Count(Log(exe.parent_path()), missing) == 1; }, 20000))
        << Log(exe.parent_path());
    for (const std::string& line : Lines(Log(exe.parent_path()))) {
        if (line.find(missing) != std::string::npos) {
            EXPECT_NE(line.find("[WARN]"), std::string::npos) << line;
        }
    }
    const int port = WaitListening(exe.parent_path());
    ASSERT_NE(port, 0);
    StartPeer(notifications, "notifications", "notifications");
    Invite(port);
    ASSERT_TRUE(WaitFor("notifications", kNoSipServer)) << Read("notifications");
    EXPECT_EQ(Count(Log(exe.parent_path()), missing), 1u);
    EndInOrder(program, SIGTERM, exe.parent_path());
}

TEST_F(Desktop, AnotherCopysCloseRequestAnswersTheOpenQuestionAndTheCopyEndsInOrder) {
    testenv::Child watcher, program, monitor;
    StartPeer(watcher, "watcher", "watcher");
    // The sanitizers' leak scan at the end of the process can outlast the second the other copy
    // gives; what is measured here is the program's own end.
    std::vector<std::string> env = Env();
    std::erase_if(env, [](const std::string& e) { return e.rfind("ASAN_OPTIONS=", 0) == 0; });
    env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=0");
    ASSERT_TRUE(program.Start(exe.string(), {}, env, exe.parent_path().string(),
                              Report("program.out").string()));
    ASSERT_TRUE(WaitFor("watcher", "done\t")) << Read("watcher");
    Click(Service(), 57665);
    ASSERT_FALSE(desktop.WaitWindow("ZAVO3.1").empty());
    // The other copy waits a second before it ends this one.
    ASSERT_TRUE(monitor.Start(exe.string(), {"--monitor"}, Env(), exe.parent_path().string(),
                              Report("monitor.out").string()));
    ASSERT_TRUE(monitor.Wait(20000));
    ASSERT_TRUE(program.Wait(20000));
    EXPECT_EQ(program.ExitCode(), 0) << Read("program.out") << Log(exe.parent_path());
    EXPECT_EQ(JournalCount({kExitQuestion, "\tYES,NO\tNO\tclosed"}), 1u) << Journal();
    ExpectOrderlyEnd(exe.parent_path());
}

TEST_F(Desktop, WithoutAWatcherOneWarningAndTheItemRegistersWhenOneComes) {
    testenv::Child watcher, program;
    StartProgram(program, exe);
    const std::string warning = "通知領域(StatusNotifierWatcher)がありません。";
    ASSERT_TRUE(
        testenv::WaitUntil([&] { return Count(Log(exe.parent_path()), warning) == 1; }, 20000))
        << Log(exe.parent_path());
    StartPeer(watcher, "watcher", "watcher");
    ASSERT_TRUE(WaitFor("watcher", "done\t")) << Read("watcher");
    EXPECT_NE(Read("watcher").find("prop\tId\tZAVO3.1\n"), std::string::npos);
    EXPECT_EQ(Count(Log(exe.parent_path()), warning), 1u);
    EndInOrder(program, SIGTERM, exe.parent_path());
}

// A display and a session bus, but the platform settings say "ui = headless": no item on the bus
// and no window; a question that nobody can answer there is No at once.
TEST_F(Desktop, UiHeadlessKeepsTheHeadlessFormOnADesktop) {
    session.Settings("ui = headless\n");
    testenv::Child watcher, program;
    StartPeer(watcher, "watcher", "watcher");
    StartProgram(program, exe);
    ASSERT_TRUE(WaitJournal({"notifyicon\tadd\t"})) << Journal();
    Control("command 57665\n");
    ASSERT_TRUE(WaitJournal({kExitQuestion, "\tYES,NO\tNO\tunshown"})) << Journal();
    EXPECT_TRUE(program.Running());
    EXPECT_EQ(Read("watcher").find("registered\t"), std::string::npos) << Read("watcher");
    EndInOrder(program, SIGTERM, exe.parent_path());
}

TEST_F(Desktop, BalloonsAreNotificationsThatTheNextReplacesAndTheClearOneCloses) {
    testenv::Child notifications, balloons;
    StartPeer(notifications, "notifications", "notifications");
    ASSERT_TRUE(balloons.Start((fs::path(ZAVO_BIN_DIR) / "desktop_peer").string(),
                               {"balloons", Report("notifications").string()}, Env(),
                               session.Root().string(), Report("balloons.out").string()));
    ASSERT_TRUE(balloons.Wait(20000));
    EXPECT_EQ(balloons.ExitCode(), 0) << Read("balloons.out");
    // Each kind by its icon; none of them critical, none kept on screen for good.
    EXPECT_EQ(Read("notifications"),
              "ready\torg.freedesktop.Notifications\n"
              "notify\tZAVO3.1\t0\tdialog-information\tZAVO3.1\tfirst\\nballoon\t1\t-1\tnone\t1\n"
              "notify\tZAVO3.1\t1\tdialog-warning\tZAVO3.1\tsecond\t1\t-1\tnone\t1\n"
              "notify\tZAVO3.1\t1\tdialog-error\tZAVO3.1\tthird\t1\t-1\tnone\t1\n"
              "close\t1\n");
}

TEST_F(Desktop,
       TheInstallerStartedWithoutATerminalAsksThenInstallsAndTheInstalledCopyShowsItsIcon) {
    // As from a file manager: no terminal, no script; the authority is not trusted yet and the
    // user is no administrator, so OK asks for the rights.
    session.Settings("admin = no\n");
    testenv::Child watcher, installer;
    StartPeer(watcher, "watcher", "watcher");
    const fs::path downloaded = InstallCopy("Downloads");
    StartProgram(installer, downloaded);
    ASSERT_TRUE(desktop.Type("ZAVO3.1 インストーラ", "Return")) << Journal();
    ASSERT_TRUE(desktop.Type("管理者権限の確認", "alt+y")) << Journal();
    // The installation's message, then the dialog ends.
    ASSERT_TRUE(desktop.Type("ZAVO3.1", "Return")) << Journal();
    ASSERT_TRUE(WaitJournal({"\tZAVO3.1 のインストールが完了しました。\t", "\tdesktop"}))
        << Journal();
    ASSERT_TRUE(installer.Wait(20000)) << Journal();
    EXPECT_EQ(installer.ExitCode(), 0);
    EXPECT_EQ(JournalCount({"dialog\tanswer\t129\tOK\tdesktop"}), 1u) << Journal();
    EXPECT_EQ(JournalCount({"\tYES,NO\tYES\tdesktop"}), 1u) << Journal();
    // The installed copy was started and shows its icon.
    ASSERT_TRUE(WaitFor("watcher", "done\t")) << Read("watcher") << Journal();
    EXPECT_NE(Read("watcher").find("prop\tId\tZAVO3.1\n"), std::string::npos);
    const std::string installed = (session.InstallDir() / "ZAVO3.1.exe").string();
    ASSERT_TRUE(
        testenv::WaitUntil([&] { return Count(Log(session.InstallDir()), kStarted) == 1; }, 20000));
    // Ended as another copy ends it (the elevated installation ended in the same log before).
    const std::size_t ended = Count(Log(session.InstallDir()), kEnding);
    testenv::Child monitor;
    ASSERT_TRUE(monitor.Start(installed, {"--monitor"}, Env(), session.InstallDir().string(),
                              Report("monitor.out").string()));
    ASSERT_TRUE(monitor.Wait(20000));
    EXPECT_TRUE(testenv::WaitUntil(
        [&] { return Count(Log(session.InstallDir()), kEnding) == ended + 1; }, 20000))
        << Log(session.InstallDir()) << Read("monitor.out");
    ExpectOrderlyEnd(session.InstallDir());
}

using UiSetting = ProgramTest;

TEST_F(UiSetting, UiDesktopWithoutADisplayRefusesToStartWithAMessage) {
    session.Settings("ui = desktop\n");
    testenv::Child program;
    ASSERT_TRUE(session.Start(program, exe, {}));  // the session's environment: no display
    ASSERT_TRUE(program.Wait(20000));
    EXPECT_EQ(program.ExitCode(), 1);
    const fs::path out = session.Root() / "out-1.txt";
    EXPECT_NE(testenv::ReadFile(out).find("\"ui = desktop\", but the session has no display"),
              std::string::npos)
        << testenv::ReadFile(out);
    EXPECT_EQ(Log(exe.parent_path()), "");
}

}  // namespace
