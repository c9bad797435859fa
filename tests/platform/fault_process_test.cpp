// Fault signals become exception records: bin/crash_probe faults under the platform layer alone
// and writes each record its translator receives.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "platform/process/spawn.h"

namespace {

const std::string kProbe = std::string(ZAVO_BIN_DIR) + "/crash_probe";

struct ProbeRun {
    int exit = -1;
    std::uintptr_t function = 0;       // start of the function that faults
    std::vector<std::string> records;  // "code=... flags=... addr=... n=... p0=..."
    std::vector<std::uintptr_t> addresses;
    std::string recovered;
};

class FaultRecords : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = zavo_test::MakeTempDir("zavo-fault");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    ProbeRun Probe(const std::string& kind) {
        const std::string out = dir_ + "/" + kind + ".txt";
        ProbeRun run;
        run.exit = Run(kProbe, {"record", out, kind});
        std::ifstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("fn=", 0) == 0) {
                run.function = std::strtoull(line.c_str() + 3, nullptr, 16);
            } else if (line.rfind("recovered=", 0) == 0) {
                run.recovered = line.substr(10);
            } else {
                const std::size_t a = line.find(" addr=");
                const std::size_t n = line.find(" n=");
                run.addresses.push_back(std::strtoull(line.c_str() + a + 6, nullptr, 16));
                run.records.push_back(line.substr(0, a) + line.substr(n));  // without the address
            }
        }
        return run;
    }

    // Runs a helper program with the case's own folders; its exit code, or -1.
    int Run(const std::string& program, std::vector<std::string> args) {
        platform::SpawnRequest r;
        r.path = program;
        r.args = std::move(args);
        r.environment = std::vector<std::string> {
            "HOME=" + dir_, "XDG_STATE_HOME=" + dir_ + "/state",
                "ZAVO_PLATFORM_ROOT=" + dir_ + "/root",
#if ZAVO_SANITIZE
                "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                "allow_user_segv_handler=1",
                "UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                "allow_user_segv_handler=1",
#endif
        };
        int exit = -1;
        const int pid = platform::SpawnProcess(r);
        EXPECT_GT(pid, 0);
        if (pid <= 0) return exit;
        EXPECT_TRUE(platform::WaitProcess(pid, 60000, &exit));
        return exit;
    }

    std::string dir_;
};

TEST_F(FaultRecords, EachSignalGivesItsRecordAndTheThreadRecovers) {
    struct Case {
        const char* kind;
        const char* record;  // prefix of the record, without the address
    };
    const Case cases[] = {
        {"write", "code=c0000005 flags=0 n=2 p0=1 p1=0"},
        {"read", "code=c0000005 flags=0 n=2 p0=0 p1=0"},
        {"div", "code=c0000094 flags=0 n=0"},
        {"ill", "code=c000001d flags=0 n=0"},
        {"bus", "code=c0000006 flags=0 n=2 p0=0 p1="},
        {"overflow", "code=c00000fd flags=0 n=2 p0=1 p1="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const ProbeRun run = Probe(c.kind);
        EXPECT_EQ(run.exit, 0);
        // Twice in a row: recovering leaves the thread ready for the next fault.
        EXPECT_EQ(run.recovered, "2");
        ASSERT_EQ(run.records.size(), 2u);
        for (std::size_t i = 0; i < run.records.size(); ++i) {
            EXPECT_EQ(run.records[i].rfind(c.record, 0), 0u) << run.records[i];
            // The address is the faulting instruction, inside the function that faults.
            EXPECT_GE(run.addresses[i], run.function);
            EXPECT_LT(run.addresses[i], run.function + 1024);
        }
    }
}

// A platform thread started before the platform translator was set (as the signal thread is)
// still hands its fault to it, and its own recovery point lets the thread end.
TEST_F(FaultRecords, APlatformThreadTakesThePlatformTranslatorSetAfterItsStart) {
    const ProbeRun run = Probe("platform");
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.recovered, "1");
    ASSERT_EQ(run.records.size(), 1u);
    EXPECT_EQ(run.records[0], "code=c0000005 flags=0 n=2 p0=1 p1=0");
}

// A fault while a mutex is held: the release in scope unlocks it before the translator runs; one
// made outside the recovery point is still in force and is not run.
TEST_F(FaultRecords, ARecoveryRunsTheReleasesOfTheAbandonedWork) {
    const ProbeRun run = Probe("released");
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.records.size(), 1u);
    EXPECT_EQ(run.recovered, "inner:1,outer:0,free:1");
}

// A fault inside a registry call leaves the registry to the next call: its lock goes with the
// fault, not with a shutdown that never comes back to it.
TEST_F(FaultRecords, AFaultInsideARegistryCallLeavesItsLockFree) {
    const ProbeRun run = Probe("registry");
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.records.size(), 1u);
    EXPECT_EQ(run.recovered, "0");
}

TEST_F(FaultRecords, WithoutRecoveryPointOrTranslatorTheFaultEndsTheProcess) {
    struct Case {
        const char* kind;
        std::size_t records;
    };
    // Outside a recovery point the translator still gets the record, then the default action
    // follows; a thread without translator and a signal sent by a process get the default only.
    for (const Case& c : {Case{"nopoint", 1}, Case{"unguarded", 0}, Case{"sent", 0}}) {
        SCOPED_TRACE(c.kind);
        const ProbeRun run = Probe(c.kind);
        EXPECT_EQ(run.exit, 128 + 11);
        EXPECT_EQ(run.records.size(), c.records);
        EXPECT_EQ(run.recovered, "");
    }
}

// A fault on a sound device's thread while it holds the device's lock, and the opener's Close
// waiting for that lock: once Close has it, it sees the thread lost and returns without waiting
// for it, since the lost thread runs the restart's shutdown, which waits for the closing one
// (bin/sound_fault_probe steers the threads into that order).
TEST_F(FaultRecords, ACloseThatRacesTheDeviceThreadsFaultDoesNotWaitForThatThread) {
    struct Case {
        const char* backend;
        const char* settings;
    } cases[] = {
        {"sink", "waveout = test\n"},
        {"alsa", "waveout = alsa\nwaveout.device = null\n"},
    };
    std::filesystem::create_directories(dir_ + "/root");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backend);
        std::ofstream(dir_ + "/root/settings") << c.settings;
        const std::string out = dir_ + "/" + c.backend + ".txt";
        EXPECT_EQ(Run(std::string(ZAVO_BIN_DIR) + "/sound_fault_probe", {out, c.backend}), 0);
        std::ifstream in(out);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "open=0 close=0 returned-first=1");
    }
}

}  // namespace
