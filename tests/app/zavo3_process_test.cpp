// The real program, copied into a session of its own.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "RunningProgram.h"
#include "fakes/ConfigServer.h"
#include "fakes/TlsPage.h"

namespace {

using namespace program_test;

TEST_F(ProgramTest, SecondStartIsRefusedWhileTheFirstRunsOnAndSigtermEndsInOrder) {
    testenv::Child first;
    StartRunning(first, exe);

    testenv::Child second;
    ASSERT_TRUE(session.Start(second, exe, {}));
    ASSERT_TRUE(second.Wait(10000));
    EXPECT_TRUE(second.Exited());
    EXPECT_EQ(second.ExitCode(), 0);
    // Message 119 in a box with OK, titled with the program's name.
    EXPECT_NE(Journal().find(
                  "messagebox\tZAVO3.1\tアプリケーションは既に実行中です。\t0x00000000\tOK\tOK\t"),
              std::string::npos)
        << Journal();
    EXPECT_TRUE(first.Running());
    // The refused copy wrote nothing to the log.
    EXPECT_EQ(Count(Log(exe.parent_path()), kStarted), 1u);
    EXPECT_EQ(Count(Log(exe.parent_path()), kEnding), 0u);

    ASSERT_NO_FATAL_FAILURE(EndInOrder(first, SIGTERM, exe.parent_path()));

    // The mutex went with it: the next start runs.
    testenv::Child third;
    StartRunning(third, exe);
    EndInOrder(third, SIGINT, exe.parent_path());
}

TEST_F(ProgramTest, RestartEndsTheRunningCopyAndTakesOver) {
    testenv::Child first;
    StartRunning(first, exe);
    testenv::Child second;
    StartRunning(second, exe, {"--restart", "--silent"});
    ASSERT_TRUE(first.Wait(5000));
    EXPECT_TRUE(second.Running());

    // The new copy holds the mutex.
    testenv::Child third;
    ASSERT_TRUE(session.Start(third, exe, {}));
    ASSERT_TRUE(third.Wait(10000));
    EXPECT_EQ(third.ExitCode(), 0);
    EXPECT_TRUE(second.Running());

    EndInOrder(second, SIGTERM, exe.parent_path());
}

TEST_F(ProgramTest, MonitorEndsEveryOtherCopyAndStartsNothing) {
    testenv::Child first;
    StartRunning(first, exe);
    // Another copy elsewhere that has the program's window and does not react to it.
    auto fake = session.Install(fs::path(ZAVO_BIN_DIR) / "fake_instance",
                                session.Root() / "elsewhere", "ZAVO3.1.exe");
    testenv::Child other;
    auto ready = session.Root() / "ready";
    ASSERT_TRUE(session.Start(
        other, fake, {"--title", "ZAVO3.1", "--ignore-destroy", "--ready", ready.string()}));
    ASSERT_TRUE(testenv::WaitUntil([&] { return fs::exists(ready); }, 5000));

    auto monitor = InstallCopy("monitor");
    testenv::Child m;
    ASSERT_TRUE(session.Start(m, monitor, {"--monitor"}));
    ASSERT_TRUE(m.Wait(15000));
    EXPECT_EQ(m.ExitCode(), 0);
    EXPECT_TRUE(first.Wait(2000));
    EXPECT_TRUE(other.Wait(2000));
    EXPECT_TRUE(LogFiles(monitor.parent_path()).empty());
}

TEST_F(ProgramTest, OutsideTheInstallFolderOnlyDebugStarts) {
    auto elsewhere = InstallCopy("download");
    // Without "--debug" the installer asks; cancelling it (and confirming) starts nothing.
    testenv::WriteFile(session.PlatformRoot() / "ui/script.txt", "CANCEL\nOK\n");
    testenv::Child plain;
    ASSERT_TRUE(session.Start(plain, elsewhere, {}));
    ASSERT_TRUE(plain.Wait(10000));
    EXPECT_EQ(plain.ExitCode(), 0);
    EXPECT_NE(Journal().find("dialog\tclose\t129\t2\n"), std::string::npos) << Journal();
    EXPECT_EQ(Count(Log(elsewhere.parent_path()), kStarted), 0u);

    testenv::Child debug;
    StartRunning(debug, elsewhere, {"--debug"});
    EndInOrder(debug, SIGTERM, elsewhere.parent_path());
}

TEST_F(ProgramTest, WithoutSafeUserFoldersTheProgramRefusesToStart) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::vector<std::string> prefix;  // runs the program through this
        bool plainEnvironment;            // no HOME, XDG folders or platform root
        const char* message;
    };
    // A user without a home: no HOME and no entry in the user database.
    const unsigned homeless = 54321;
    ASSERT_EQ(getpwuid(homeless), nullptr);
    const fs::path shared = session.Root() / "shared";
    auto program = session.Install(ZAVO_PROGRAM, shared, "ZAVO3.1.exe");
    const Case cases[] = {
        {"a platform folder others may write to",
         [&] { fs::permissions(session.PlatformRoot(), fs::perms::all); },
         {},
         false,
         "can be written by others"},
        {"no home",
         [&] {
             fs::permissions(session.Root(), fs::perms::owner_all | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);
         },
         {"/usr/bin/setpriv", "--reuid=" + std::to_string(homeless),
          "--regid=" + std::to_string(homeless), "--clear-groups"},
         true,
         "no usable home folder"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can run the program as a user without a home.
        if (!c.prefix.empty() && ::geteuid() != 0) {
            std::printf("[ SKIPPED  ] %s: needs root\n", c.name);
            continue;
        }
        c.spoil();
        std::vector<std::string> env = session.Environment();
        if (c.plainEnvironment) {
            std::erase_if(env, [](const std::string& v) {
                return v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0 ||
                       v.rfind("ZAVO_", 0) == 0;
            });
        }
        std::vector<std::string> args = c.prefix;
        args.push_back(program.string());
        args.push_back("--monitor");
        const std::string first = args.front();
        args.erase(args.begin());
        const fs::path out = session.Root() / ("refused-" + std::to_string(++n) + ".txt");
        testenv::Child child;
        ASSERT_TRUE(child.Start(first, args, env, shared.string(), out.string()));
        ASSERT_TRUE(child.Wait(10000));
        EXPECT_EQ(child.ExitCode(), 1);
        const std::string said = testenv::ReadFile(out);
        EXPECT_EQ(said.rfind("ZAVO3.1: ", 0), 0u) << said;
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
    }
}

TEST_F(ProgramTest, ALogFileThatIsNoRegularFileIsRefusedAndTheEndStaysBounded) {
    // A FIFO nobody reads: opening it for writing would wait for a reader for ever.
    const fs::path fifo = exe.parent_path() / "log.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    testenv::WriteFile(exe.parent_path() / "ZAVO3.1.setting",
                       "logger.file.name: \"" + fifo.string() + "\"\n");
    testenv::Child first;
    ASSERT_TRUE(session.Start(first, exe, {}));
    // It runs, unlogged, once it holds the instance lock (its only exclusive lock at start).
    ASSERT_TRUE(testenv::WaitUntil([&] { return HoldsExclusiveLock(first.Pid()); }, 10000));
    first.Signal(SIGTERM);
    ASSERT_TRUE(first.Wait(20000));
    EXPECT_EQ(first.ExitCode(), 0);
}

// A FIFO in the place of the ".conf" file (its open would wait for a writer for ever): the start
// goes on without it and the log names it.
TEST_F(ProgramTest, ASettingsFileThatIsNoRegularFileIsSkippedAndLogged) {
    const fs::path fifo = exe.parent_path() / "ZAVO3.1.conf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    testenv::Child c;
    StartRunning(c, exe);
    const std::string refused =
        "設定ファイルが通常のファイルではないため、読み込みません:" + fifo.string();
    EXPECT_TRUE(WaitLog(exe.parent_path(), refused));
    EndInOrder(c, SIGTERM, exe.parent_path());
    EXPECT_EQ(Count(Log(exe.parent_path()), refused), 1u);
}

TEST_F(ProgramTest, SettingBesideTheProgramWinsOverTheDefaults) {
    // The log goes where the ".setting" file says, over the ".conf" file and the defaults.
    testenv::WriteFile(exe.parent_path() / "ZAVO3.1.conf",
                       "logger.file.name: \"./conf-log/c-%Y%m%d.log\"\r\n");
    Setting(exe.parent_path(), "logger.file.name: \"./set-log/s.log\"\n");
    testenv::Child c;
    ASSERT_TRUE(session.Start(c, exe, {}));
    auto log = exe.parent_path() / "set-log/s.log";
    ASSERT_TRUE(testenv::WaitUntil(
        [&] { return testenv::ReadFile(log).find(kStarted) != std::string::npos; }, 10000));
    c.Signal(SIGTERM);
    ASSERT_TRUE(c.Wait(10000));
    EXPECT_EQ(c.ExitCode(), 0);
    EXPECT_FALSE(fs::exists(exe.parent_path() / "conf-log"));
    EXPECT_FALSE(fs::exists(exe.parent_path() / "log"));
}

// A local client that comes in a loop, as pages that log in and leave and as plain requests: the
// server configuration is fetched no more than once per retry period, and the log grows by a few
// lines a second at the default level, a line after left-out ones counting them.
TEST_F(ProgramTest, ALocalClientInALoopNeitherHammersTheServerNorFloodsTheLog) {
    // The user's own Internet settings, put back each time the last page leaves.
    SetZoneValue("AutoDetect", 0);
    zavo_test::ConfigServer server;
    server.Script("/c", {zavo_test::ConfigServer::Ok("H.sip.port: 5060\n")});
    const fs::path dir = exe.parent_path();
    Setting(dir, "server.config.url[0]: \"" + server.Url("/c") +
                     "\"\nserver.config.reload.initial: 0\nserver.config.reload.retry: 600\n"
                     "logger.level: 0x00FFF00F\n");
    testenv::Child c;
    StartRunning(c, exe);
    ASSERT_TRUE(server.WaitForRequests(1));
    const int port = WaitListening(dir);
    ASSERT_NE(port, 0);
    const std::size_t before = Lines(Log(dir)).size();
    const auto start = std::chrono::steady_clock::now();
    auto round = [&](int i) {
        TlsPage page(port);
        ASSERT_TRUE(page.Upgrade());
        ASSERT_TRUE(page.Send("user u" + std::to_string(i) + " H"));
        std::string answer;
        ASSERT_TRUE(page.NextStarting("user#", answer));
        TlsPage request(port);
        EXPECT_NE(request.Get("/zavo3").find("OK"), std::string::npos);
    };
    for (int i = 0; i < 100; ++i) ASSERT_NO_FATAL_FAILURE(round(i));
    // Once a second has passed, the next lines count those left out.
    const auto summarised = [&] { return Log(dir).find("件を省略しました)") != std::string::npos; };
    for (int i = 100; !summarised() && i < 10000; ++i) ASSERT_NO_FATAL_FAILURE(round(i));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c.Signal(SIGTERM);
    ASSERT_TRUE(c.Wait(10000));
    EXPECT_EQ(c.ExitCode(), 0);
    const std::size_t added = Lines(Log(dir)).size() - before;
    EXPECT_EQ(server.Requests().size(), 1u) << "the first fetch stays fresh for the whole loop";
    // Left alone, each round writes more than eight lines: the page's session lines and its
    // login, the settings applied for the request and put back after the page.
    EXPECT_LE(static_cast<double>(added), 40 * (seconds + 3)) << "in " << seconds << " s";
    EXPECT_TRUE(summarised());
}

TEST_F(ProgramTest, PollsTheServerConfigurationItsSettingsName) {
    zavo_test::ConfigServer server;
    server.Script("/zavo3.1/server.conf", {zavo_test::ConfigServer::Ok("H.sip.port: 5060\n")});
    const std::string url = server.Url("/zavo3.1/server.conf");
    Setting(exe.parent_path(), "server.config.url[0]: \"" + url +
                                   "\"\nserver.config.reload.initial: 0\n"
                                   "server.config.reload.interval: 1\n");
    testenv::Child c;
    StartRunning(c, exe);
    ASSERT_TRUE(server.WaitForRequests(2));
    const std::string loaded = "サーバー設定情報取得完了(200): GET " + url;
    ASSERT_TRUE(
        testenv::WaitUntil([&] { return Count(Log(exe.parent_path()), loaded) >= 2; }, 10000))
        << Log(exe.parent_path());
    EndInOrder(c, SIGTERM, exe.parent_path());
}

}  // namespace
