// Starting programs the way the shell does: the system tools only as the stand-in, consent for
// administrator rights, exit codes, sessions and hidden starts.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "../app/ProgramFixture.h"
#include "fakes/QuietStdin.h"
#include "platform/shell/shellexec.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

class ShellExecuteTest : public ::testing::Test {
protected:
    // The probe's report path reaches every child through the environment, so each start in a test
    // adds to the file that Report reads.
    void SetUp() override {
        session.Enter();
        report = session.Root() / "probe.txt";
        ::setenv("ZAVO_TEST_PROBE", report.c_str(), 1);
        probe = session.Install(fs::path(ZAVO_BIN_DIR) / "start_probe", session.Root() / "bin",
                                "probe.exe");
        // Every test starts with admin off, so runas asks for consent unless a test turns it on.
        Settings("admin = no\n");
    }
    void TearDown() override {
        ::unsetenv("ZAVO_TEST_PROBE");
        ::unsetenv("ZAVO_TEST_PROBE_INSTALL_EXIT");
    }
    void Settings(const std::string& text) {
        testenv::WriteFile(session.PlatformRoot() / "settings", text);
    }
    void Script(const std::string& text) {
        testenv::WriteFile(session.PlatformRoot() / "ui/script.txt", text);
    }
    std::string Journal() const { return testenv::ReadFile(session.Journal()); }
    std::string Report() const { return testenv::ReadFile(report); }
    // This process's standard descriptors as the probe reports them.
    static std::string OwnDescriptors() {
        return " stdin=" + fs::read_symlink("/proc/self/fd/0").string() +
               " stdout=" + fs::read_symlink("/proc/self/fd/1").string() +
               " stderr=" + fs::read_symlink("/proc/self/fd/2").string();
    }

    // Starts and waits; the exit code, or -1 when none could be read.
    long RunKept(ShellExecuteInfo& info) {
        info.keepProcess = true;
        // -2 marks a start that failed, apart from -1 for an exit code that could not be read;
        // keepProcess is set so info.process can be waited on.
        if (!ShellExecuteEx(info)) return -2;
        EXPECT_TRUE(WaitForProcess(info.process, 10000));
        std::uint32_t code = 0;
        const bool read = GetExitCodeProcess(info.process, &code);
        // The handle is closed whether or not the code could be read.
        CloseProcess(info.process);
        return read ? static_cast<long>(code) : -1;
    }

    QuietStdin quiet;
    testenv::Session session;
    fs::path report, probe;
};

TEST_F(ShellExecuteTest, SystemToolsAreOnlyTheStandInAndOtherBareNamesAreNotFound) {
    // Files named like the tools in the working folder and on PATH would leave a mark.
    const fs::path planted = session.Root() / "planted";
    fs::create_directories(planted / "victim");
    // Both cases of the tool's name and another program's name are planted, each a script that
    // would create "ran" if it ever ran.
    for (const char* name : {"cmd.exe", "CMD.EXE", "notepad.exe"}) {
        testenv::WriteFile(planted / name, "#!/bin/sh\ntouch " + (planted / "ran").string() + "\n");
        fs::permissions(planted / name, fs::perms::owner_all);
    }
    // PATH gets the planted folder first, so a lookup through PATH would find the scripts before
    // anything else.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (planted.string() + ":" + oldPath).c_str(), 1);

    ShellExecuteInfo cmd;
    cmd.file = "CMD.EXE";
    cmd.parameters = "/C \"rd /S /Q victim\"";
    cmd.directory = planted.string();
    cmd.show = SW_HIDE;
    EXPECT_EQ(RunKept(cmd), 0);
    EXPECT_FALSE(fs::exists(planted / "victim"));

    // Other bare names, relative paths and the empty name fail with ERROR_FILE_NOT_FOUND, even
    // though matching files exist in the working folder and on PATH.
    for (const char* name : {"notepad.exe", "./cmd.exe", "planted/cmd.exe", ""}) {
        ShellExecuteInfo other;
        other.file = name;
        other.directory = planted.string();
        EXPECT_FALSE(ShellExecuteEx(other)) << name;
        EXPECT_EQ(other.error, ERROR_FILE_NOT_FOUND) << name;
    }
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_FALSE(fs::exists(planted / "ran"));
    // The journal shows the tool as lowercase cmd.exe, its parameters with the quotes gone, and
    // the working folder.
    EXPECT_NE(Journal().find("tool\tcmd.exe\t/C rd /S /Q victim\t" + planted.string() + "\t0\n"),
              std::string::npos)
        << Journal();
}

TEST_F(ShellExecuteTest, RunasAsksAndTheConsentingStartHasTheRights) {
    ShellExecuteInfo info;
    info.verb = "runas";
    info.file = probe.string();
    info.parameters = "--install \"two words\"";
    info.directory = session.Root().string();

    // Nobody answers: declined.
    EXPECT_FALSE(ShellExecuteEx(info));
    EXPECT_EQ(info.error, ERROR_CANCELLED);
    EXPECT_FALSE(fs::exists(report));
    // A prompt with nobody to answer it is still journaled, with NO taken as the answer.
    EXPECT_NE(Journal().find("\tYES,NO\tNO\tunshown\n"), std::string::npos) << Journal();

    // The script answers prompts in order: the next start takes NO and is cancelled, the one after
    // takes YES and runs.
    Script("NO\nYES\n");
    EXPECT_FALSE(ShellExecuteEx(info));
    EXPECT_EQ(info.error, ERROR_CANCELLED);
    EXPECT_EQ(RunKept(info), 0);
    // The quoted parameter arrives as one argument, admin=1 shows the rights, and a kept start
    // shares the caller's session and standard descriptors.
    EXPECT_EQ(Report(), "args=--install|two words cwd=" + session.Root().string() +
                            " admin=1 session=0" + OwnDescriptors() + "\n");

    // A plain start has no rights; an administrator is not asked.
    fs::remove(report);
    // An empty verb starts without asking and without rights. With admin set, runas asks nothing,
    // which the unchanged journal size shows, so the report ends up holding one admin=0 and one
    // admin=1 line.
    info.verb = "";
    EXPECT_EQ(RunKept(info), 0);
    Settings("admin = yes\n");
    info.verb = "runas";
    const std::size_t boxes = Journal().size();
    EXPECT_EQ(RunKept(info), 0);
    EXPECT_EQ(Journal().size(), boxes);
    const std::string lines = Report();
    EXPECT_NE(lines.find("admin=0"), std::string::npos) << lines;
    EXPECT_NE(lines.find("admin=1"), std::string::npos) << lines;
}

TEST_F(ShellExecuteTest, ExitCodesAndStartsThatCannotBeMade) {
    ShellExecuteInfo info;
    info.file = probe.string();
    info.parameters = "--install";
    ::setenv("ZAVO_TEST_PROBE_INSTALL_EXIT", "130", 1);
    EXPECT_EQ(RunKept(info), 130);
    // Ended by a signal: no exit code to read.
    ::setenv("ZAVO_TEST_PROBE_INSTALL_EXIT", "kill", 1);
    EXPECT_EQ(RunKept(info), -1);

    // The probe keeps running while the hold file is missing, so the exit code reads STILL_ACTIVE
    // until the file is written.
    const std::string hold = (session.Root() / "hold").string();
    ::setenv("ZAVO_TEST_PROBE_HOLD", hold.c_str(), 1);
    info.keepProcess = true;
    ASSERT_TRUE(ShellExecuteEx(info));
    std::uint32_t code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.process, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    testenv::WriteFile(hold, "");
    EXPECT_TRUE(WaitForProcess(info.process, 10000));
    CloseProcess(info.process);
    ::unsetenv("ZAVO_TEST_PROBE_HOLD");

    ShellExecuteInfo bad;
    bad.file = probe.string();
    bad.directory = (session.Root() / "missing").string();
    // A working folder that does not exist fails with ERROR_DIRECTORY, and an unhandled verb such
    // as print fails with ERROR_NO_ASSOCIATION.
    EXPECT_FALSE(ShellExecuteEx(bad));
    EXPECT_EQ(bad.error, ERROR_DIRECTORY);
    bad.directory.clear();
    bad.verb = "print";
    EXPECT_FALSE(ShellExecuteEx(bad));
    EXPECT_EQ(bad.error, ERROR_NO_ASSOCIATION);
}

TEST_F(ShellExecuteTest, AStartNotKeptIsDetachedAndAKeptOneSharesOutputUnlessHidden) {
    // Not kept, hidden or shown: a session of its own, nothing of the caller's terminal or output.
    const std::string detached = " session=1 stdin=/dev/null stdout=/dev/null stderr=/dev/null\n";
    const std::string kept = " session=0" + OwnDescriptors() + "\n";
    const std::string keptHidden = " session=0 stdin=/dev/null stdout=/dev/null stderr=/dev/null\n";
    // Each row sets show and keep; ends is the tail of the report from " session=" on.
    struct Row {
        int show;
        bool keep;
        const std::string& ends;
    } rows[] = {{SW_HIDE, false, detached},
                {SW_SHOWNORMAL, false, detached},
                {SW_HIDE, true, keptHidden},
                {SW_SHOWNORMAL, true, kept}};
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.show << r.keep);
        fs::remove(report);
        ShellExecuteInfo info;
        info.file = probe.string();
        info.show = r.show;
        if (r.keep) {
            EXPECT_EQ(RunKept(info), 0);
        } else {
            ASSERT_TRUE(ShellExecuteEx(info));
            // A start that is not kept leaves no process handle to wait on.
            EXPECT_EQ(info.process, nullptr);
        }
        // Nothing waits for a start that is not kept, so the test polls until the probe has
        // written its report.
        ASSERT_TRUE(testenv::WaitUntil([&] { return !Report().empty(); }, 10000));
        const std::string line = Report();
        EXPECT_EQ(line.substr(line.find(" session=")), r.ends);
    }
}

}  // namespace
