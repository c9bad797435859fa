// Starting programs: argument vector, working folder, environment, no inherited descriptors.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "platform/process/spawn.h"

namespace {

// A helper program built next to the tests. The first test expects it to write one line to the
// file named by CRASH_PROBE_MARKER, giving its arguments, working folder, PROBE_ECHO value and a
// descriptor list that must come out empty.
const std::string kProbe = std::string(ZAVO_BIN_DIR) + "/crash_probe";

class Spawn : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = zavo_test::MakeTempDir("zavo-spawn");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Returns an empty string when the marker file was never written. FailuresAreReportedNotRun
    // relies on this to show the probe never ran.
    std::string Marker() {
        std::ifstream in(dir_ + "/marker.txt");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // This is the child's whole environment. PROBE_ECHO showing up in the marker proves the list
    // was used, and HOME and ZAVO_PLATFORM_ROOT keep the child inside the temporary folder.
    std::vector<std::string> Env(const std::string& echo) {
        return {"HOME=" + dir_, "ZAVO_PLATFORM_ROOT=" + dir_ + "/root",
                "CRASH_PROBE_MARKER=" + dir_ + "/marker.txt", "PROBE_ECHO=" + echo};
    }
    std::string dir_;
};

TEST_F(Spawn, ArgumentsReachTheProgramUnchangedInItsWorkingFolder) {
    // Quotes and $HOME in the folder name would change the cwd recorded in the marker if a shell
    // ever expanded the path.
    const std::string work = dir_ + "/a folder with 'quotes' and $HOME";
    std::filesystem::create_directories(work);
    // A descriptor without close-on-exec must not reach the child either.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);

    platform::SpawnRequest r;
    r.path = kProbe;
    // Arguments are joined with spaces in the marker, so the empty last argument shows up as the
    // space just before "\tcwd=". A shell would have run "echo no shell" as a separate command.
    r.args = {"--restart", "two words", "\"quoted\"", "; echo no shell", ""};
    r.workDir = work;
    r.environment = Env("only this");
    const int pid = platform::SpawnProcess(r);
    // The descriptor stays open until after the spawn, so an "fds=" list that comes back empty
    // shows it was not passed on.
    close(leaked);
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_TRUE(platform::WaitProcess(pid, 30000, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Marker(), "args=--restart two words \"quoted\" ; echo no shell \tcwd=" + work +
                            "\tenv=only this\tfds=\n");
}

// The second case would run the probe if the missing folder were ignored, and then the marker
// would not stay empty.
TEST_F(Spawn, FailuresAreReportedNotRun) {
    struct Case {
        std::string path;
        std::string workDir;
    };
    const Case cases[] = {
        {dir_ + "/missing program", ""},
        {kProbe, dir_ + "/missing folder"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " in " + c.workDir);
        platform::SpawnRequest r;
        r.path = c.path;
        r.args = {"--restart"};
        r.workDir = c.workDir;
        r.environment = Env("x");
        int error = 0;
        EXPECT_EQ(platform::SpawnProcess(r, &error), -1);
        // All three cases expect ENOENT, the empty path included.
        EXPECT_EQ(error, ENOENT);
    }
    EXPECT_EQ(Marker(), "");
}

TEST_F(Spawn, WaitHasATimeLimitAndReportsSignals) {
    platform::SpawnRequest r;
    r.path = "/bin/sleep";
    r.args = {"30"};
    const int pid = platform::SpawnProcess(r);
    ASSERT_GT(pid, 0);
    int code = -1;
    // The 50 ms limit runs out while sleep is still running, so the wait reports false.
    EXPECT_FALSE(platform::WaitProcess(pid, 50, &code));
    kill(pid, SIGKILL);
    EXPECT_TRUE(platform::WaitProcess(pid, 30000, &code));
    // A signal death is reported as 128 plus the signal number. For SIGKILL, which is 9, that
    // gives 137.
    EXPECT_EQ(code, 128 + SIGKILL);
}

// The signals the child ignores, from its /proc status (bit n-1 stands for signal n).
unsigned long long IgnoredInChild(bool raw, const std::string& out) {
    // The shell reads its own /proc status, so the file holds the child's ignore mask and not this
    // process's mask.
    const std::string script = "grep '^SigIgn:' /proc/self/status > '" + out + "'";
    int pid = -1;
    if (raw) {
        char sh[] = "/bin/sh", c[] = "-c";
        std::string text = script;
        // The raw form needs a null-terminated vector of writable char pointers, so the script is
        // copied into a local string whose data() is mutable.
        char* argv[] = {sh, c, text.data(), nullptr};
        pid = platform::SpawnProcessRaw("/bin/sh", argv, nullptr);
    } else {
        platform::SpawnRequest r;
        r.path = "/bin/sh";
        r.args = {"-c", script};
        pid = platform::SpawnProcess(r);
    }
    EXPECT_GT(pid, 0);
    int code = -1;
    EXPECT_TRUE(platform::WaitProcess(pid, 30000, &code));
    EXPECT_EQ(code, 0);
    std::ifstream in(out);
    std::string label, mask;
    in >> label >> mask;
    // The line looks like "SigIgn:" followed by a hex mask. With only SIGHUP ignored, bit 0 is set
    // and the parsed value is 0x1.
    return std::stoull(mask, nullptr, 16);
}

TEST_F(Spawn, SignalsInheritedAsIgnoredStayIgnoredInTheChild) {
    // As under nohup: SIGHUP came in ignored. SIGPIPE this process ignores on its own.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldHup {
    }, oldPipe{};
    sigaction(SIGHUP, &ignore, &oldHup);
    // The snapshot is taken after SIGHUP is ignored but before SIGPIPE is. Only SIGHUP counts as
    // inherited, so the child is expected to get SIGPIPE back at its default.
    platform::RecordInheritedSignals();
    sigaction(SIGPIPE, &ignore, &oldPipe);
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw" : "spawn");
        const unsigned long long ignored = IgnoredInChild(raw, dir_ + "/status.txt");
        EXPECT_TRUE(ignored & (1ull << (SIGHUP - 1)));
        EXPECT_FALSE(ignored & (1ull << (SIGPIPE - 1)));
    }
    sigaction(SIGHUP, &oldHup, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    // Taking the snapshot again after both handlers are restored keeps the inherited set correct
    // for later tests in the same process.
    platform::RecordInheritedSignals();
}

TEST_F(Spawn, StandardDescriptorsCanBeGiven) {
    const std::string outPath = dir_ + "/out.txt";
    // The descriptor is close-on-exec, yet echo still writes through it. That shows the given
    // stdoutFd is installed as the child's standard output and does not simply survive exec.
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    platform::SpawnRequest r;
    r.path = "/bin/echo";
    r.args = {"hello"};
    r.stdoutFd = out;
    const int pid = platform::SpawnProcess(r);
    close(out);
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_TRUE(platform::WaitProcess(pid, 30000, &code));
    EXPECT_EQ(code, 0);
    std::ifstream in(outPath);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "hello");
}

}  // namespace
