/*
 * Tests the single-instance logic against FakeSystem, an in-memory InstanceSystem whose processes
 * are a map and whose windows are a newest-first vector. Each test fills procs and windows, calls
 * FindProcessWindow, TerminateOtherInstances or TakeInstanceMutex, then checks the liveness flags,
 * the ordered events log of destroy and kill requests, and the snapshot and sleep counters.
 * Snapshot failures are scripted by counting down failedSnapshots. The onSleep hook lets a test
 * change real state between the pauses of the code under test.
 */
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "ProgramFixture.h"
#include "app/SingleInstance.h"

namespace {

// Processes and windows held in memory. A process ends when asked to close (unless it
// ignores that) or when terminated (unless it cannot be ended).
class FakeSystem : public InstanceSystem {
public:
    // One fake process. Open accepts a pid only if start equals the start time passed in, and
    // AddWindow copies start into the window, so a window belongs to one run of a pid.
    struct Proc {
        std::string image;
        unsigned long long start = 100;
        bool reacts = true;    // ends on WM_DESTROY
        bool killable = true;  // ends on Terminate
        bool alive = true;
        // When false, Open refuses the pid even while it is alive.
        bool openable = true;
    };
    // Windows, SendDestroy and P use operator[], which inserts a default Proc for an unknown pid,
    // and a default Proc counts as alive.
    std::map<int, Proc> procs;
    std::vector<platform::WindowRef> windows;  // newest first
    int self = 1;
    // Number of upcoming Snapshot calls that fail; each failing call uses one up.
    int failedSnapshots = 0;
    int snapshots = 0;
    int sleeps = 0;
    int sleptMs = 0;
    // Runs after Sleep has counted the pause, so the hook already sees the new sleeps value.
    std::function<void()> onSleep;
    // Ordered "destroy <pid>" and "kill <pid>" entries, which the tests compare whole.
    std::vector<std::string> events;

    // Add the process before its window: startTime is copied from procs[pid] here, and an unknown
    // pid gets a default Proc with start 100.
    platform::WindowRef AddWindow(int pid, const std::string& title, unsigned id = 1) {
        platform::WindowRef w;
        w.pid = pid;
        w.id = id;
        w.startTime = procs[pid].start;
        w.title = title;
        windows.insert(windows.begin(), w);
        return w;
    }

    // While failures remain it returns nullopt; otherwise it lists the live processes in ascending
    // pid order, because std::map iterates that way.
    std::optional<std::vector<platform::ProcessInfo>> Snapshot() override {
        ++snapshots;
        if (failedSnapshots > 0) {
            --failedSnapshots;
            return std::nullopt;
        }
        std::vector<platform::ProcessInfo> out;
        for (auto& [pid, p] : procs)
            if (p.alive) out.push_back({pid, p.image, p.start});
        return out;
    }
    // Drops windows whose process has ended and keeps the newest-first order.
    std::vector<platform::WindowRef> Windows() override {
        std::vector<platform::WindowRef> out;
        for (auto& w : windows)
            if (procs[w.pid].alive) out.push_back(w);
        return out;
    }
    class P : public Process {
    public:
        P(FakeSystem& s, int pid) : s_(s), pid_(pid) {}
        // The timeout is ignored. The process counts as ended only if an earlier SendDestroy or
        // Terminate flagged it, so the call never waits.
        bool Wait(int) override { return !s_.procs[pid_].alive; }
        // Logs the request and returns true even for an unkillable process, so the tests judge the
        // outcome by alive, not by the return value.
        bool Terminate() override {
            s_.events.push_back("kill " + std::to_string(pid_));
            if (s_.procs[pid_].killable) s_.procs[pid_].alive = false;
            return true;
        }

    private:
        FakeSystem& s_;
        int pid_;
    };
    // Refuses a missing, dead or unopenable pid, and also one whose start time differs, which
    // models a pid reused by a later process.
    std::unique_ptr<Process> Open(int pid, unsigned long long start) override {
        auto it = procs.find(pid);
        if (it == procs.end() || !it->second.alive || !it->second.openable ||
            it->second.start != start)
            return nullptr;
        return std::make_unique<P>(*this, pid);
    }
    bool SendDestroy(const platform::WindowRef& w) override {
        events.push_back("destroy " + std::to_string(w.pid));
        if (procs[w.pid].reacts) procs[w.pid].alive = false;
        return true;
    }
    int SelfPid() override { return self; }
    void Sleep(int ms) override {
        ++sleeps;
        sleptMs += ms;
        if (onSleep) onSleep();
    }
};

// Pid 10 has two windows. With a null title the newer one (id 2) is expected; with a title, the
// window that matches it. A bare name without ".exe" matches nothing, and no match yields pid 0
// and id 0.
TEST(FindProcessWindow, MatchesImageWithoutCaseAndTitleExactly) {
    FakeSystem s;
    s.procs[10] = {"zavo3.1.EXE"};
    s.procs[20] = {"other.exe"};
    s.AddWindow(10, "ZAVO3.1", 1);
    s.AddWindow(10, "バージョン情報", 2);  // newer window of the same process
    s.AddWindow(20, "ZAVO3.1", 1);

    struct Case {
        const char* image;
        const char* title;
        int pid;
        unsigned id;
    } cases[] = {
        {"ZAVO3.1.exe", "ZAVO3.1", 10, 1}, {"ZAVO3.1.EXE", "ZAVO3.1", 10, 1},
        {"ZAVO3.1.exe", nullptr, 10, 2},   // no title: the newest window
        {"ZAVO3.1.exe", "zavo3.1", 0, 0},  // titles compare exactly
        {"ZAVO3.1.exe", "ZAVO3.1 ", 0, 0}, {"ZAVO3.1", "ZAVO3.1", 0, 0},
        {"other.exe", "ZAVO3.1", 20, 1},   {"missing.exe", nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        platform::WindowRef w = FindProcessWindow(s, c.image, c.title);
        EXPECT_EQ(w.pid, c.pid) << c.image << " " << (c.title ? c.title : "null");
        EXPECT_EQ(w.id, c.id) << c.image << " " << (c.title ? c.title : "null");
    }
}

// The window's start 99 differs from the process's 100, so the window belongs to an earlier
// process with the same pid.
TEST(FindProcessWindow, WindowOfAnEarlierProcessWithTheSamePidIsNotItsWindow) {
    FakeSystem s;
    s.procs[10] = {"ZAVO3.1.exe"};
    platform::WindowRef w = s.AddWindow(10, "ZAVO3.1");
    s.windows[0].startTime = 99;
    EXPECT_FALSE(FindProcessWindow(s, "ZAVO3.1.exe", "ZAVO3.1"));
    s.failedSnapshots = 1;
    s.windows[0].startTime = w.startTime;
    // The search takes one snapshot per call and is expected not to retry: the next call gets a
    // working snapshot and finds the window.
    EXPECT_FALSE(FindProcessWindow(s, "ZAVO3.1.exe", "ZAVO3.1"));  // no snapshot: no window
    EXPECT_TRUE(FindProcessWindow(s, "ZAVO3.1.exe", "ZAVO3.1"));
}

// Windows are stored newest first (14, 11, 10), yet the expected destroys run 10, 11, 14. Pid 11
// is reached through its window despite the different case. Pid 14 survives WM_DESTROY and is
// killed. Pid 13 has no window and is ended by the exact-name process pass, which leaves pid 12
// and the caller, pid 1, alive.
TEST(TerminateOtherInstances, AsksWindowsFirstThenEndsCopiesByExactName) {
    FakeSystem s;
    s.self = 1;
    s.procs[1] = {"ZAVO3.1.exe"};   // the caller
    s.procs[10] = {"ZAVO3.1.exe"};  // reacts to WM_DESTROY
    s.procs[11] = {"zavo3.1.exe"};  // other case, with the window: phase 1
    s.procs[12] = {"zavo3.1.exe"};  // other case, no window: survives
    s.procs[13] = {"ZAVO3.1.exe"};  // no window: ended in phase 2
    s.procs[14] = {"ZAVO3.1.exe"};  // ignores WM_DESTROY: terminated
    s.procs[14].reacts = false;
    s.AddWindow(10, "ZAVO3.1");
    s.AddWindow(11, "ZAVO3.1");
    s.AddWindow(14, "ZAVO3.1");
    TerminateOtherInstances(s);
    EXPECT_TRUE(s.procs[1].alive);
    EXPECT_FALSE(s.procs[10].alive);
    EXPECT_FALSE(s.procs[11].alive);
    EXPECT_TRUE(s.procs[12].alive);
    EXPECT_FALSE(s.procs[13].alive);
    EXPECT_FALSE(s.procs[14].alive);
    EXPECT_EQ(s.events, (std::vector<std::string>{"destroy 10", "destroy 11", "destroy 14",
                                                  "kill 14", "kill 13"}));
}

// Process 10 neither reacts nor can be killed, so its window stays. The expected events show phase
// 1 does not loop on a window that outlives the kill.
TEST(TerminateOtherInstances, EndsWhenAWindowOutlivesItsProcessBeingEnded) {
    FakeSystem s;
    s.procs[10] = {"ZAVO3.1.exe"};
    s.procs[10].reacts = false;
    s.procs[10].killable = false;
    s.AddWindow(10, "ZAVO3.1");
    TerminateOtherInstances(s);
    // Phase 1 once, then phase 2 tries the process once more.
    EXPECT_EQ(s.events, (std::vector<std::string>{"destroy 10", "kill 10", "kill 10"}));
}

// Open fails, so not even WM_DESTROY may be sent.
TEST(TerminateOtherInstances, StopsWhenTheWindowsProcessCannotBeOpened) {
    FakeSystem s;
    s.procs[10] = {"ZAVO3.1.exe"};
    s.procs[10].openable = false;
    s.AddWindow(10, "ZAVO3.1");
    TerminateOtherInstances(s);
    EXPECT_TRUE(s.events.empty());
    EXPECT_TRUE(s.procs[10].alive);
}

// The two expected sleeps are the pauses after the two failed process passes; the third pass
// succeeds and ends pid 13.
TEST(TerminateOtherInstances, SnapshotRetriesAreBounded) {
    FakeSystem s;
    s.procs[13] = {"ZAVO3.1.exe"};
    s.failedSnapshots = 3;  // the window search and two process passes fail
    TerminateOtherInstances(s);
    EXPECT_FALSE(s.procs[13].alive);
    EXPECT_EQ(s.sleeps, 2);

    FakeSystem never;
    // Every snapshot fails, and the call must still return having taken fewer than 100 snapshots.
    never.failedSnapshots = 1 << 30;
    TerminateOtherInstances(never);
    EXPECT_LT(never.snapshots, 100);
    EXPECT_TRUE(never.events.empty());
}

// Only the caller runs: one snapshot for the window search, one for the process pass, and no
// retries.
TEST(TerminateOtherInstances, NothingRunningTakesOneSearchAndOnePass) {
    FakeSystem s;
    s.procs[1] = {"ZAVO3.1.exe"};
    TerminateOtherInstances(s);
    EXPECT_EQ(s.snapshots, 2);
    EXPECT_TRUE(s.events.empty());
}

// A real named mutex is held through a second handle, and the fake's Sleep hook closes it after
// the given number of pauses. With afterEnding set, the call keeps retrying while the mutex
// exists. Without it, the first result stands even though the mutex is released later.
TEST(TakeInstanceMutex, AfterEndingOtherCopiesOneStillOnItsWayOutIsWaitedForBriefly) {
    testenv::Session session;
    session.Enter();
    struct Case {
        const char* name;
        bool afterEnding;
        int releaseAfterSleeps;  // the other copy lets go after this many pauses; -1 never
        bool taken;
    };
    for (const Case& k :
         {Case{"released while waiting", true, 3, true}, Case{"never released", true, -1, false},
          Case{"a plain start does not wait", false, 3, false}}) {
        SCOPED_TRACE(k.name);
        // Created owned, so TakeInstanceMutex sees the mutex as already existing until the hook
        // closes this handle.
        platform::MutexResult other = platform::CreateNamedMutex(kInstanceMutexName, true);
        ASSERT_FALSE(other.alreadyExists);
        FakeSystem s;
        s.onSleep = [&] {
            // sleeps already includes the current pause here, so a value of 3 releases the mutex
            // during the third Sleep.
            if (s.sleeps == k.releaseAfterSleeps) platform::CloseNamedMutex(other.handle);
        };
        platform::MutexResult mine = TakeInstanceMutex(s, k.afterEnding);
        EXPECT_EQ(!mine.alreadyExists, k.taken);
        // A handle is returned even when the mutex already existed, and it is closed at the end of
        // each case.
        EXPECT_NE(mine.handle, nullptr);
        if (k.taken) {
            EXPECT_EQ(s.sleeps, k.releaseAfterSleeps);
        }
        // Bounded: a copy that never lets go costs about 2 s.
        EXPECT_LE(s.sleptMs, 2000);
        // Closes the other handle only when the hook never did: either it was never meant to
        // release, or the call stopped sleeping before reaching that count.
        if (k.releaseAfterSleeps < 0 || s.sleeps < k.releaseAfterSleeps)
            platform::CloseNamedMutex(other.handle);
        platform::CloseNamedMutex(mine.handle);
    }
}

}  // namespace
