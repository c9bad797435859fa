// The application object's start-up frame and shutdown in a process of its own: bin/app_probe,
// the application with a few hooks (tests/peers/app_probe.cpp), installed as the program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "ProgramFixture.h"
#include "app/SingleInstance.h"
#include "platform/system/clock.h"

namespace {

namespace fs = std::filesystem;

class FrameProcess : public ::testing::Test {
protected:
    void SetUp() override {
        session.Enter();
        exe = session.Install(fs::path(ZAVO_BIN_DIR) / "app_probe", session.InstallDir(),
                              "ZAVO3.1.exe");
        // The endpoint on a port of its own: tests run side by side.
        testenv::WriteFile(Dir() / "ZAVO3.1.setting", "websocket.server.port: 0\n");
    }

    fs::path Dir() const { return exe.parent_path(); }
    fs::path File(const std::string& name) const { return session.Root() / name; }
    std::string Read(const std::string& name) const { return testenv::ReadFile(File(name)); }

    // Starts the probe with its hooks set by `probe` ("PROBE_MODE=..." entries).
    void Start(testenv::Child& c, const std::vector<std::string>& probe,
               const std::vector<std::string>& args = {}) {
        std::vector<std::string> env = session.Environment();
        env.push_back("PROBE_EVENTS=" + File("events").string());
        env.push_back("PROBE_MARKER=" + File("marker").string());
        env.insert(env.end(), probe.begin(), probe.end());
        ASSERT_TRUE(c.Start(exe.string(), args, env, Dir().string(), File("out").string()));
    }

    bool WaitFor(const std::string& name, const std::string& text) const {
        return testenv::WaitUntil([&] { return Read(name).find(text) != std::string::npos; },
                                  20000);
    }

    // The log of the day (a run may pass midnight: every day's file, oldest first).
    std::string Log() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(Dir() / "log", ec)) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        std::string text;
        for (const auto& f : files) text += testenv::ReadFile(f);
        return text;
    }
    bool Started() const {
        return testenv::WaitUntil(
            [&] { return Log().find("ZAVO3.1 開始します。") != std::string::npos; }, 20000);
    }
    // The last two log lines are the end line and the stop banner.
    void ExpectOrderlyEnd() const {
        const std::string log = Log();
        const auto ending = log.rfind("ZAVO3.1 終了します。");
        ASSERT_NE(ending, std::string::npos) << log;
        const auto banner = log.find("ログ出力 終了", ending);
        ASSERT_NE(banner, std::string::npos) << log;
        EXPECT_EQ(log.find("\r\n", banner), log.size() - 2) << log;
    }

    std::size_t RecordLines() const {
        const std::string record = testenv::ReadFile(Dir() / "crush.log");
        return static_cast<std::size_t>(std::count(record.begin(), record.end(), '\n'));
    }

    testenv::Session session;
    fs::path exe;
};

TEST_F(FrameProcess, AFaultDuringTheStartUpRestartsFromNormalCode) {
    testenv::Child c;
    Start(c, {"PROBE_MODE=fault-at-start"});
    ASSERT_TRUE(c.Wait(20000));
    EXPECT_EQ(c.ExitCode(), 1);
    EXPECT_EQ(RecordLines(), 1u);
    // The restart's shutdown ran on the main thread, but not inside the signal handler.
    EXPECT_EQ(Read("events"), "ExitInstance main stack=normal\n");
    ASSERT_TRUE(WaitFor("marker", "\n"));
    EXPECT_EQ(Read("marker"), "args=--restart\n");
}

TEST_F(FrameProcess, AnEndSignalDuringARestartWaitsForTheRestartToEnd) {
    testenv::Child c;
    Start(c, {"PROBE_MODE=restart-worker", "PROBE_HOLD_QUIT=" + File("go").string()});
    // The restart's shutdown runs on a worker thread and is held in its middle.
    ASSERT_TRUE(WaitFor("events", "ExitInstance other stack=normal\nquit\n"));
    c.Signal(SIGTERM);
    // The end of the session asks for the shutdown too, on the main thread.
    ASSERT_TRUE(WaitFor("events", "ExitInstance main"));
    testenv::WriteFile(File("go"), "");
    ASSERT_TRUE(c.Wait(20000));
    EXPECT_EQ(c.ExitCode(), 1);
    ASSERT_TRUE(WaitFor("marker", "\n"));
    EXPECT_EQ(Read("marker"), "args=--restart --silent\n");
}

TEST_F(FrameProcess, AFaultDuringTheEndOfTheSessionIsRecordedAndTheSessionEndsInOrder) {
    testenv::Child c;
    Start(c, {"PROBE_HOLD_QUIT=" + File("go").string(), "PROBE_FAULT=" + File("fault").string()});
    ASSERT_TRUE(Started());
    c.Signal(SIGTERM);
    ASSERT_TRUE(WaitFor("events", "quit"));
    // A worker faults while the shutdown is held.
    testenv::WriteFile(File("fault"), "");
    ASSERT_TRUE(testenv::WaitUntil([&] { return RecordLines() == 1; }, 20000));
    testenv::WriteFile(File("go"), "");
    ASSERT_TRUE(c.Wait(20000));
    EXPECT_EQ(c.ExitCode(), 0) << Read("out");
    // No second shutdown and no new copy.
    EXPECT_EQ(Read("events"), "ExitInstance main stack=normal\nquit\n");
    ExpectOrderlyEnd();
    EXPECT_FALSE(fs::exists(File("marker")));
}

TEST_F(FrameProcess, AHangingShutdownEndsOnASecondEndSignalOrItsWatchdog) {
    struct Case {
        const char* name;
        const char* limitMs;
        bool secondSignal;
    };
    // A command that never ends: the shutdown waits for the command thread.
    for (const Case& k : {Case{"second signal", "600000", true}, Case{"watchdog", "300", false}}) {
        SCOPED_TRACE(k.name);
        fs::remove(File("events"));
        fs::remove_all(Dir() / "log");
        testenv::Child c;
        Start(c, {"PROBE_MODE=hang-command", std::string("PROBE_LIMIT_MS=") + k.limitMs});
        ASSERT_TRUE(Started());
        c.Signal(SIGTERM);
        ASSERT_TRUE(WaitFor("events", "ExitInstance main"));
        if (k.secondSignal) c.Signal(SIGINT);
        ASSERT_TRUE(c.Wait(20000));
        EXPECT_EQ(c.ExitCode(), 0);
    }
}

TEST_F(FrameProcess, ARestartFromACommandHandlerStopsTheCommandThreadWithoutARace) {
    // The first command restarts at once, while the start-up may still be storing its thread.
    testenv::Child c;
    Start(c, {"PROBE_MODE=restart-command"});
    ASSERT_TRUE(c.Wait(20000));
    EXPECT_EQ(c.ExitCode(), 1);
    ASSERT_TRUE(WaitFor("marker", "\n"));
    EXPECT_EQ(Read("marker"), "args=--restart --silent\n");
    EXPECT_EQ(Read("events"), "ExitInstance other stack=normal\n");
    // In the thread-sanitizer build the probe reports a race on its output.
    EXPECT_EQ(Read("out").find("ThreadSanitizer"), std::string::npos) << Read("out");
}

TEST_F(FrameProcess, ACopyInDebugModeOutsideItsFolderRestartsInDebugMode) {
    // Without "--debug" the new copy would run as its own installer.
    struct Case {
        const char* mode;
        const char* args;
    };
    const Case cases[] = {{"PROBE_MODE=restart-command", "args=--restart --silent --debug\n"},
                          {"PROBE_MODE=fault-at-start", "args=--restart --debug\n"}};
    exe = session.Install(fs::path(ZAVO_BIN_DIR) / "app_probe", session.Root() / "Downloads",
                          "ZAVO3.1.exe");
    testenv::WriteFile(Dir() / "ZAVO3.1.setting", "websocket.server.port: 0\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove(File("marker"));
        testenv::Child child;
        Start(child, {c.mode}, {"--debug"});
        ASSERT_TRUE(child.Wait(20000));
        EXPECT_EQ(child.ExitCode(), 1);
        ASSERT_TRUE(WaitFor("marker", "\n"));
        EXPECT_EQ(Read("marker"), c.args);
    }
}

TEST_F(FrameProcess, AFaultInsideTheAllocatorIsRecordedAndRestartsWithinTheLimit) {
#if ZAVO_SANITIZE || ZAVO_TSAN
    GTEST_SKIP() << "the sanitizer build has its own allocator, which this corruption misses";
#endif
    // The shutdown cannot allocate and hangs: the watchdog starts the new copy at its limit.
    testenv::Child c;
    Start(c, {"PROBE_MODE=heap-command", "PROBE_LIMIT_MS=1000"});
    ASSERT_TRUE(c.Wait(20000));
    EXPECT_EQ(c.ExitCode(), 1);
    EXPECT_EQ(RecordLines(), 1u);
    ASSERT_TRUE(WaitFor("marker", "\n"));
    EXPECT_EQ(Read("marker"), "args=--restart\n");
    // The fixture holds: the shutdown never got as far as its end line.
    EXPECT_EQ(Log().find("ZAVO3.1 終了します。"), std::string::npos) << Log();
}

// The probe on a pseudo-terminal of its own, as from an interactive shell (tests/peers/
// term_shell.cpp): in its foreground, or in the background as after "&".
class FrameOnTerminal : public FrameProcess {
protected:
    void SetUp() override {
        FrameProcess::SetUp();
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) GTEST_SKIP() << "no pseudo-terminals here: " << std::strerror(errno);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave = ptsname(master);
    }
    void TearDown() override {
        if (master >= 0) close(master);
    }

    void StartOn(testenv::Child& c, const char* how, const std::vector<std::string>& probe) {
        std::vector<std::string> env = session.Environment();
        env.push_back("PROBE_EVENTS=" + File("events").string());
        env.insert(env.end(), probe.begin(), probe.end());
        ASSERT_TRUE(c.Start(fs::path(ZAVO_BIN_DIR) / "term_shell", {how, slave, exe.string()}, env,
                            Dir().string(), File("out").string()));
    }

    // Reads what the terminal shows until it holds text (at most 20 s).
    bool Shows(const std::string& text) {
        const std::int64_t end = platform::SteadyNowMs() + 20000;
        while (screen.find(text) == std::string::npos) {
            const std::int64_t left = end - platform::SteadyNowMs();
            if (left <= 0) return false;
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[512];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) screen.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Another copy holds the single-instance lock: the probe asks message 119 and ends.
    platform::MutexResult HoldInstanceLock() {
        platform::MutexResult held = platform::CreateNamedMutex(kInstanceMutexName, true);
        EXPECT_FALSE(held.alreadyExists);
        return held;
    }

    std::string Journal() const { return testenv::ReadFile(session.Journal()); }
    std::size_t JournalCount(const std::string& text) const {
        const std::string j = Journal();
        std::size_t n = 0;
        for (auto at = j.find(text); at != std::string::npos; at = j.find(text, at + 1)) ++n;
        return n;
    }
    bool WaitJournal(const std::string& text, std::size_t count = 1) const {
        return testenv::WaitUntil([&] { return JournalCount(text) >= count; }, 20000);
    }
    // A request to the running copy's icon.
    void Control(const std::string& text) const {
        const fs::path path = session.PlatformRoot() / "ui/control.txt";
        testenv::WriteFile(path.string() + ".new", text);
        fs::rename(path.string() + ".new", path);
    }

    int master = -1;
    std::string slave;
    std::string screen;
};

TEST_F(FrameOnTerminal, ACopyInTheBackgroundIsNotAskedAndIsNotStopped) {
    platform::MutexResult held = HoldInstanceLock();
    testenv::Child c;
    StartOn(c, "bg", {});
    ASSERT_TRUE(c.Wait(20000));
    EXPECT_EQ(c.ExitCode(), 0) << "99: stopped by its read of the terminal";
    EXPECT_NE(Journal().find("\tOK\tunshown\n"), std::string::npos) << Journal();
    platform::CloseNamedMutex(held.handle);
}

TEST_F(FrameOnTerminal, CtrlCAtAPromptAnswersItAndTheCopyEnds) {
    platform::MutexResult held = HoldInstanceLock();
    testenv::Child c;
    StartOn(c, "fg", {});
    ASSERT_TRUE(Shows("> "));
    ASSERT_EQ(write(master, "\x03", 1), 1);  // the terminal sends SIGINT
    ASSERT_TRUE(c.Wait(20000)) << screen;
    EXPECT_EQ(c.ExitCode(), 0);
    EXPECT_NE(Journal().find("\tOK\tended\n"), std::string::npos) << Journal();
    platform::CloseNamedMutex(held.handle);
}

TEST_F(FrameOnTerminal, ASigtermWhileTheCrashBoxWaitsOnTheCommandThreadEndsInOrder) {
    // The record cannot be written (a folder in its place), so the fault asks the user.
    fs::create_directories(Dir() / "crush.log");
    testenv::Child c;
    StartOn(c, "fg", {"PROBE_MODE=fault-command"});
    ASSERT_TRUE(Shows("> "));
    c.Signal(SIGTERM);
    ASSERT_TRUE(c.Wait(20000)) << screen;
    EXPECT_EQ(c.ExitCode(), 0);
    EXPECT_NE(Journal().find("\tCANCEL\tended\n"), std::string::npos) << Journal();
    ExpectOrderlyEnd();
}

TEST_F(FrameOnTerminal, AQuestionWaitingOnTheTerminalKeepsTheMenuAndYieldsToACloseRequest) {
    struct Case {
        const char* command;  // what opens the question, as the control file says it
        const char* closed;   // how the journal shows it closed by the request
    };
    const Case cases[] = {
        {"command 57665", "\tYES,NO\tNO\tclosed\n"},
        {"command 57664", "dialog\tanswer\t100\tCANCEL\tclosed\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command);
        fs::remove_all(Dir() / "log");
        fs::remove(session.Journal());
        screen.clear();
        testenv::Child c;
        StartOn(c, "fg", {});
        ASSERT_TRUE(Started());
        ASSERT_TRUE(WaitJournal("notifyicon\tadd\t"));
        Control(std::string(k.command) + "\n");
        ASSERT_TRUE(Shows("> ")) << Journal();
        // Chosen again while it waits: it runs in the wait and asks nothing more. The click
        // after it runs once both choices have.
        Control(std::string(k.command) + "\n");
        ASSERT_TRUE(WaitJournal(std::string("control\t") + k.command + "\tposted", 2));
        Control("click\n");
        ASSERT_TRUE(WaitJournal("popupmenu\t")) << Journal();
        EXPECT_EQ(screen.find("> "), screen.rfind("> ")) << screen;

        // Another copy's close request: the question cannot be shown any longer, and the copy
        // ends in order before the second that the request gives it is over.
        TerminateOtherInstances();
        ASSERT_TRUE(c.Wait(20000)) << screen;
        EXPECT_EQ(c.ExitCode(), 0);
        EXPECT_EQ(JournalCount(k.closed), 1u) << Journal();
        ExpectOrderlyEnd();
    }
}

}  // namespace
