// The crash guard in real processes: bin/crash_probe faults, restarts itself and reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "platform/process/spawn.h"

namespace {

const std::string kProbe = std::string(ZAVO_BIN_DIR) + "/crash_probe";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lines with their CR LF ends kept.
std::vector<std::string> CrLfLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// One run's world: the program folder, the platform root, home and state folders, and the files
// the probe writes.
struct Sandbox {
    std::string base, exeDir, root, marker, shutdown, survive, report, times;
    // Added to the probe's environment.
    std::vector<std::string> extraEnvironment;
    // A command that runs the launcher (its arguments follow); none: the launcher itself.
    std::vector<std::string> wrapper;

    explicit Sandbox(const std::string& top, const std::string& name) {
        base = top + "/" + name;
        exeDir = base + "/program folder";  // a blank must not matter
        root = base + "/platform";
        marker = base + "/restarted.txt";
        shutdown = base + "/shutdown.txt";
        survive = base + "/survive.txt";
        report = base + "/report.txt";
        times = base + "/times.txt";
        for (const char* sub : {"/program folder", "/platform/ui", "/home", "/state"}) {
            std::filesystem::create_directories(base + sub);
        }
    }

    std::vector<std::string> Environment() const {
        std::vector<std::string> env = {
            "HOME=" + base + "/home",
            "XDG_STATE_HOME=" + base + "/state",
            "XDG_DATA_HOME=" + base + "/home/.local/share",
            "XDG_CONFIG_HOME=" + base + "/home/.config",
            "XDG_CACHE_HOME=" + base + "/home/.cache",
            "ZAVO_PLATFORM_ROOT=" + root,
            "CRASH_PROBE_MARKER=" + marker,
            "CRASH_PROBE_TIMES=" + times,
            "PATH=/usr/bin:/bin",
#if ZAVO_SANITIZE
            // The sanitizers would take the fault signals themselves.
            "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
            "allow_user_segv_handler=1",
            "UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
            "allow_user_segv_handler=1:print_stacktrace=1",
#endif
        };
        env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
        return env;
    }

    struct Result {
        int exit = -1;    // exit code of the faulting program
        int others = -1;  // processes it left behind (restarted instances)
    };

    // Runs the probe in guard mode under the launcher, which reaps the restarted instances too.
    Result Run(const std::string& mode, std::vector<std::string> extra = {}) const {
        std::filesystem::remove(report);
        platform::SpawnRequest r;
        r.args = {"launch", report, kProbe,       "guard",  "--dir",     exeDir,
                  "--mode", mode,   "--shutdown", shutdown, "--survive", survive};
        r.args.insert(r.args.end(), extra.begin(), extra.end());
        r.path = kProbe;
        if (!wrapper.empty()) {
            r.path = wrapper.front();
            std::vector<std::string> args(wrapper.begin() + 1, wrapper.end());
            args.push_back(kProbe);
            args.insert(args.end(), r.args.begin(), r.args.end());
            r.args = args;
        }
        r.environment = Environment();
        const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        r.stdinFd = devnull;  // never a terminal: the message box takes the script or the default
        const int pid = platform::SpawnProcess(r);
        close(devnull);
        Result result;
        EXPECT_GT(pid, 0);
        if (pid <= 0) return result;
        int code = -1;
        EXPECT_TRUE(platform::WaitProcess(pid, 90000, &code)) << "probe did not finish";
        EXPECT_EQ(code, 0) << "launcher failed";
        const std::string rep = ReadAll(report);
        EXPECT_EQ(std::sscanf(rep.c_str(), "exit=%d others=%d", &result.exit, &result.others), 2)
            << rep;
        return result;
    }

    std::string Record() const { return ReadAll(exeDir + "/crush.log"); }
};

class CrashGuardProcess : public ::testing::Test {
protected:
    void SetUp() override {
        top_ = zavo_test::MakeTempDir("zavo-crash");
        ASSERT_FALSE(top_.empty());
    }
    void TearDown() override { std::filesystem::remove_all(top_); }
    std::string top_;
};

const char* kLineHead =
    R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[ERROR\] ADDR:[0-9A-F]{8,} )";

TEST_F(CrashGuardProcess, FaultWritesOneRecordLineAndRestartsInTheProgramFolder) {
    struct Case {
        const char* mode;
        const char* tail;  // after ADDR
    };
    const Case cases[] = {
        {"worker-write", R"(CODE:c0000005 FLAG:0 \[0\]1 \[1\]0)"},
        {"worker-div", R"(CODE:c0000094 FLAG:0)"},
        {"main-write", R"(CODE:c0000005 FLAG:0 \[0\]1 \[1\]0)"},
        {"main-direct", R"(CODE:c0000005 FLAG:0 \[0\]1 \[1\]0)"},
        {"worker-overflow", R"(CODE:c00000fd FLAG:0 \[0\]1 \[1\][0-9a-f]+)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Sandbox sb(top_, c.mode);
        const auto result = sb.Run(c.mode);
        EXPECT_EQ(result.exit, 1);
        EXPECT_EQ(result.others, 1);
        const auto lines = CrLfLines(sb.Record());
        ASSERT_EQ(lines.size(), 1u) << sb.Record();
        EXPECT_TRUE(
            std::regex_match(lines[0], std::regex(std::string(kLineHead) + c.tail + "\r\n")))
            << lines[0];
        EXPECT_EQ(ReadAll(sb.marker), "args=--restart\tcwd=" + sb.exeDir + "\tenv=-\tfds=\n");
        EXPECT_EQ(ReadAll(sb.shutdown), "shutdown\n");
        EXPECT_FALSE(std::filesystem::exists(sb.survive));
    }
}

TEST_F(CrashGuardProcess, RestartCommandPassesItsArgumentsWithoutARecord) {
    struct Case {
        const char* mode;
        const char* args;
    };
    for (const Case& c :
         {Case{"restart", "--restart"}, Case{"restart-silent", "--restart --silent"}}) {
        SCOPED_TRACE(c.mode);
        Sandbox sb(top_, c.mode);
        const auto result = sb.Run(c.mode);
        EXPECT_EQ(result.exit, 1);
        EXPECT_EQ(result.others, 1);
        EXPECT_EQ(ReadAll(sb.marker),
                  std::string("args=") + c.args + "\tcwd=" + sb.exeDir + "\tenv=-\tfds=\n");
        EXPECT_EQ(ReadAll(sb.shutdown), "shutdown\n");
        EXPECT_FALSE(std::filesystem::exists(sb.exeDir + "/crush.log"));
    }
}

// The end of the session is under way when a worker asks for a restart: no new copy, and the
// worker's thread ends, so that the end can join it long before its watchdog would step in.
TEST_F(CrashGuardProcess, ARestartThatLosesToTheEndEndsItsThread) {
    Sandbox sb(top_, "restart-while-ending");
    const auto result = sb.Run("restart-while-ending", {"--limit-ms", "5000"});
    EXPECT_EQ(result.exit, 0);
    EXPECT_EQ(result.others, 0);
    EXPECT_FALSE(std::filesystem::exists(sb.marker));
    EXPECT_FALSE(std::filesystem::exists(sb.shutdown)) << "the restart ran no shutdown";
    int progress = 0;
    EXPECT_EQ(std::sscanf(ReadAll(sb.survive).c_str(), "survived %d", &progress), 1)
        << "the worker's thread never ended";
}

TEST_F(CrashGuardProcess, TwoThreadsFaultingAtOnceGiveExactlyOneRestart) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Sandbox sb(top_, "two" + std::to_string(round));
        const auto result = sb.Run("two-workers");
        EXPECT_EQ(result.exit, 1);
        EXPECT_EQ(result.others, 1);
        EXPECT_EQ(Count(ReadAll(sb.marker), "args=--restart\t"), 1u);
        EXPECT_EQ(ReadAll(sb.shutdown), "shutdown\n");
        // Each fault may leave its line; never more than the two.
        const auto lines = CrLfLines(sb.Record());
        ASSERT_GE(lines.size(), 1u);
        ASSERT_LE(lines.size(), 2u);
        for (const auto& l : lines) {
            EXPECT_TRUE(std::regex_match(
                l,
                std::regex(std::string(kLineHead) + R"(CODE:c0000005 FLAG:0 \[0\]1 \[1\]0\r\n)")))
                << l;
        }
    }
}

TEST_F(CrashGuardProcess, SuccessiveFaultsAppendTheirLines) {
    Sandbox sb(top_, "append");
    sb.Run("worker-write");
    const std::string first = sb.Record();
    sb.Run("worker-div");
    const std::string both = sb.Record();
    ASSERT_EQ(CrLfLines(both).size(), 2u);
    EXPECT_EQ(both.substr(0, first.size()), first);
    EXPECT_NE(CrLfLines(both)[1].find("CODE:c0000094 FLAG:0\r\n"), std::string::npos);
    EXPECT_EQ(Count(ReadAll(sb.marker), "args=--restart\t"), 2u);
}

TEST_F(CrashGuardProcess, UnwritableRecordAsksAndFollowsTheAnswer) {
    struct Case {
        const char* name;
        const char* script;  // null: no script file
        bool restarts;
        const char* journalTail;
    };
    const Case cases[] = {
        {"cancel", "# the crash question\nCancel\n", false, "\tOK,CANCEL\tCANCEL\tscript\n"},
        {"ok", "ok\n", true, "\tOK,CANCEL\tOK\tscript\n"},
        // Nobody can answer: the box's default, OK, so that an unattended program still restarts.
        {"unattended", nullptr, true, "\tOK,CANCEL\tOK\tunshown\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb(top_, c.name);
        // A folder where the record file should be: it cannot be opened.
        std::filesystem::create_directories(sb.exeDir + "/crush.log");
        if (c.script) std::ofstream(sb.root + "/ui/script.txt") << c.script;

        const auto result = sb.Run("worker-write");
        const std::string journal = ReadAll(sb.root + "/ui/journal.txt");
        ASSERT_EQ(Count(journal, "messagebox\t"), 1u) << journal;
        // Caption: the program's name; flags: OK and Cancel with the error icon.
        EXPECT_EQ(journal.rfind("messagebox\tcrash_probe\t", 0), 0u) << journal;
        EXPECT_NE(journal.find("\t0x00000011\t"), std::string::npos) << journal;
        EXPECT_GE(journal.size(), std::string(c.journalTail).size());
        EXPECT_EQ(journal.substr(journal.size() - std::string(c.journalTail).size()),
                  c.journalTail);
        if (c.restarts) {
            EXPECT_EQ(result.exit, 1);
            EXPECT_EQ(result.others, 1);
            EXPECT_EQ(ReadAll(sb.shutdown), "shutdown\n");
            EXPECT_EQ(Count(ReadAll(sb.marker), "args=--restart\t"), 1u);
        } else {
            // No restart: the faulting thread ended, the others went on and the program ended
            // normally.
            EXPECT_EQ(result.exit, 0);
            EXPECT_EQ(result.others, 0);
            EXPECT_FALSE(std::filesystem::exists(sb.shutdown));
            EXPECT_FALSE(std::filesystem::exists(sb.marker));
            int progress = 0;
            EXPECT_EQ(std::sscanf(ReadAll(sb.survive).c_str(), "survived %d", &progress), 1);
            EXPECT_GE(progress, 3);
        }
    }
}

TEST_F(CrashGuardProcess, MessageTextCarriesTheRecord) {
    Sandbox sb(top_, "text");
    std::filesystem::create_directories(sb.exeDir + "/crush.log");
    std::ofstream(sb.root + "/ui/script.txt") << "CANCEL\n";
    sb.Run("worker-write");
    const std::string journal = ReadAll(sb.root + "/ui/journal.txt");
    // Code and flags, then both parameters numbered from 1 (a write to address 0).
    EXPECT_NE(journal.find("(C0000005:00000000)"), std::string::npos) << journal;
    EXPECT_NE(journal.find("(1)：1"), std::string::npos) << journal;
    EXPECT_NE(journal.find("(2)：0"), std::string::npos) << journal;
}

TEST_F(CrashGuardProcess, RestartsAreBounded) {
    Sandbox sb(top_, "bound");
    for (int run = 1; run <= 6; ++run) {
        SCOPED_TRACE(run);
        const auto result = sb.Run("worker-write");
        EXPECT_EQ(result.exit, 1);
        // Five restarts within the window; the sixth fault only records and ends.
        EXPECT_EQ(result.others, run <= 5 ? 1 : 0);
        EXPECT_EQ(CrLfLines(sb.Record()).size(), static_cast<std::size_t>(run));
    }
    EXPECT_EQ(Count(ReadAll(sb.marker), "args=--restart\t"), 5u);
    // The shutdown still ran the last time.
    EXPECT_EQ(Count(ReadAll(sb.shutdown), "shutdown\n"), 6u);
}

// The restart times cannot be kept beside the program (a folder where the file should be): the
// platform's state folder keeps them; when that cannot either, the new copy is handed them; with
// none of the three, no restart. Times kept in two places at once count once.
TEST_F(CrashGuardProcess, RestartsAreBoundedWhereverTheCountCanBeKept) {
    struct Case {
        const char* name;
        bool beside;           // the file beside the program takes the count
        bool stateFolder;      // the platform's state folder takes the count
        bool handedOn;         // each run gets the times its predecessor handed on
        bool hugeEnvironment;  // so large that nothing can be handed on
        int restarts;          // of seven faults
    };
    const Case cases[] = {
        {"beside and handed on", true, true, true, false, 5},
        {"state folder", false, true, false, false, 5},
        {"handed on", false, false, true, false, 5},
        {"nowhere", false, false, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb(top_, c.name);
        if (!c.beside) std::filesystem::create_directories(sb.exeDir + "/crush.restarts");
        if (!c.stateFolder) std::ofstream(sb.root + "/crash") << "not a folder";
        if (c.hugeEnvironment) {
            for (int i = 0; i < 5000; ++i)
                sb.extraEnvironment.push_back("FILLER_" + std::to_string(i) + "=x");
        }
        int restarts = 0;
        for (int run = 1; run <= 7; ++run) {
            SCOPED_TRACE(run);
            const std::size_t handed = CrLfLines(ReadAll(sb.times)).size();
            const auto result = sb.Run("worker-write");
            EXPECT_EQ(result.exit, 1);
            restarts += result.others;
            if (c.handedOn && result.others == 1) {
                const auto lines = CrLfLines(ReadAll(sb.times));
                ASSERT_EQ(lines.size(), handed + 1);
                std::string last = lines.back();
                last.pop_back();  // its line end
                sb.extraEnvironment = {"ZAVO_RESTART_TIMES=" + last};
            }
        }
        EXPECT_EQ(restarts, c.restarts);
        EXPECT_EQ(CrLfLines(sb.Record()).size(), 7u) << "every fault keeps its record";
    }
}

// The program's folder is on a full file system: neither the record nor the restart times fit
// there. The record is reported as not written (so the message box comes, here answered OK), no
// part of a line is left, and the state folder bounds the restarts.
TEST_F(CrashGuardProcess, AFullDiskNeitherLosesTheRecordSilentlyNorUnboundsTheRestarts) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system of the test's own needs root";
    Sandbox sb(top_, "full");
    const std::string copied = sb.base + "/copied";
    std::filesystem::create_directories(copied);
    // A private mount namespace, a small file system on the program folder, filled up; what the
    // program left there is copied out before the namespace goes.
    sb.wrapper = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                  "dir=$1; out=$2; shift 2\n"
                  "mount -t tmpfs -o size=256k tmpfs \"$dir\" || exit 3\n"
                  "dd if=/dev/zero of=\"$dir/fill\" bs=4096 2>/dev/null\n"
                  "\"$@\"; rc=$?\n"
                  "cp \"$dir\"/crush.* \"$out\"/ 2>/dev/null\n"
                  "exit $rc",
                  "sh", sb.exeDir, copied};
    std::ofstream(sb.root + "/ui/script.txt") << "ok\nok\nok\nok\nok\nok\nok\n";
    int restarts = 0;
    for (int run = 1; run <= 7; ++run) {
        SCOPED_TRACE(run);
        std::filesystem::remove(copied + "/crush.log");
        const auto result = sb.Run("worker-write");
        EXPECT_EQ(result.exit, 1);
        restarts += result.others;
        EXPECT_EQ(ReadAll(copied + "/crush.log"), "") << "no part of a record line";
        EXPECT_EQ(Count(ReadAll(sb.root + "/ui/journal.txt"), "messagebox\t"),
                  static_cast<std::size_t>(run))
            << "the unwritten record asks";
    }
    EXPECT_EQ(restarts, 5);
}

TEST_F(CrashGuardProcess, CraftedRestartTimesNeitherCountNorOverflow) {
    Sandbox sb(top_, "crafted");
    // Far outside any window, at both ends of the range and beyond it.
    std::string crafted;
    for (int i = 0; i < 5; ++i) crafted += "-9223372036854775808\n";
    crafted += "9223372036854775807\n-99999999999999999999999\n";
    std::ofstream(sb.exeDir + "/crush.restarts") << crafted;
    const auto result = sb.Run("worker-write");
    EXPECT_EQ(result.exit, 1);
    EXPECT_EQ(result.others, 1);
    EXPECT_EQ(Count(ReadAll(sb.marker), "args=--restart\t"), 1u);
    // Only this restart is kept.
    EXPECT_EQ(Count(ReadAll(sb.exeDir + "/crush.restarts"), "\n"), 1u);
}

TEST_F(CrashGuardProcess, HangingShutdownIsAbandonedByTheWatchdog) {
    Sandbox sb(top_, "hang");
    const auto result = sb.Run("worker-write", {"--on-shutdown", "hang", "--limit-ms", "300"});
    EXPECT_EQ(result.exit, 1);
    EXPECT_EQ(result.others, 1);
    EXPECT_EQ(ReadAll(sb.shutdown), "shutdown\n");
    EXPECT_EQ(Count(ReadAll(sb.marker), "args=--restart\t"), 1u);
}

TEST_F(CrashGuardProcess, FaultInsideTheAllocatorStillRecordsAndRestarts) {
#if ZAVO_SANITIZE || ZAVO_TSAN
    GTEST_SKIP() << "the sanitizer build has its own allocator, which this corruption misses";
#endif
    Sandbox sb(top_, "heap");
    // The fault leaves the allocator locked: the shutdown, which allocates, never ends, and the
    // watchdog finishes the restart.
    const auto result = sb.Run("worker-heap", {"--limit-ms", "1000"});
    EXPECT_EQ(result.exit, 1);
    EXPECT_EQ(result.others, 1);
    const auto lines = CrLfLines(sb.Record());
    ASSERT_EQ(lines.size(), 1u) << sb.Record();
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(std::string(kLineHead) + R"(CODE:c0000005 FLAG:0 \[0\]0 \[1\][0-9a-f]+\r\n)")))
        << lines[0];
    EXPECT_EQ(ReadAll(sb.marker), "args=--restart\tcwd=" + sb.exeDir + "\tenv=-\tfds=\n");
}

TEST_F(CrashGuardProcess, FaultDuringTheShutdownStillGivesOneRestart) {
    Sandbox sb(top_, "fault-in-shutdown");
    const auto result = sb.Run("worker-write", {"--on-shutdown", "fault"});
    EXPECT_EQ(result.exit, 1);
    EXPECT_EQ(result.others, 1);
    EXPECT_EQ(ReadAll(sb.shutdown), "shutdown\n");
    EXPECT_EQ(Count(ReadAll(sb.marker), "args=--restart\t"), 1u);
    EXPECT_EQ(CrLfLines(sb.Record()).size(), 2u);
}

}  // namespace
