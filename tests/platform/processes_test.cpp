/*
 * Checks the process functions against real child processes started through a test session. A
 * snapshot lists only processes whose ZAVO_PLATFORM_ROOT matches this session's, plus the caller,
 * with image name and start time. OpenProcess gives a handle only when the pid is still running
 * and its start time matches the one passed. The handle is then used to wait, terminate and close.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "../app/ProgramFixture.h"
#include "platform/process/processes.h"

namespace {

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { session.Enter(); }

    // Takes a fresh snapshot on each call. It returns nullopt both when the snapshot fails and
    // when the pid is not in it.
    std::optional<platform::ProcessInfo> Find(int pid) {
        auto snap = platform::ProcessSnapshot();
        if (!snap) return std::nullopt;
        for (auto& p : *snap)
            if (p.pid == pid) return p;
        return std::nullopt;
    }

    testenv::Session session;
};

TEST_F(ProcessTest, SnapshotHoldsOnlyProcessesOfThisPlatformRoot) {
    // Puts /bin/sleep under the session's bin folder as ZAVO3.1.exe, the image name checked below.
    auto sleeper = session.Install("/bin/sleep", session.Root() / "bin", "ZAVO3.1.exe");
    testenv::Child mine, foreign;
    ASSERT_TRUE(session.Start(mine, sleeper, {"30"}));
    // The foreign child gets the same environment with only ZAVO_PLATFORM_ROOT changed. rfind at
    // position 0 is a prefix test.
    auto env = session.Environment();
    for (auto& e : env)
        if (e.rfind("ZAVO_PLATFORM_ROOT=", 0) == 0)
            e = "ZAVO_PLATFORM_ROOT=" + (session.Root() / "other").string();
    ASSERT_TRUE(foreign.Start(sleeper.string(), {"30"}, env, "/"));

    // Polls for up to 5000 ms, since a freshly started child may not show in a snapshot at once.
    ASSERT_TRUE(testenv::WaitUntil([&] { return Find(mine.Pid()).has_value(); }, 5000));
    auto info = Find(mine.Pid());
    EXPECT_EQ(info->imageName, "ZAVO3.1.exe");
    EXPECT_NE(info->startTime, 0u);
    EXPECT_FALSE(Find(foreign.Pid()).has_value());
    // The caller itself is always part of it.
    EXPECT_TRUE(Find(::getpid()).has_value());
}

TEST_F(ProcessTest, OpenRefusesAProcessThatStartedAtAnotherTime) {
    testenv::Child c;
    ASSERT_TRUE(c.Start("/bin/sleep", {"30"}, session.Environment(), "/"));
    unsigned long long start = 0;
    ASSERT_TRUE(testenv::WaitUntil(
        [&] { return (start = platform::ProcessStartTime(c.Pid())) != 0; }, 5000));

    // A start time off by one is refused, even though the pid is running.
    EXPECT_EQ(platform::OpenProcess(c.Pid(), start + 1), nullptr);
    platform::HPROCESS h = platform::OpenProcess(c.Pid(), start);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(platform::GetProcessId(h), c.Pid());
    // The child sleeps for 30 s, so a 50 ms wait must time out.
    EXPECT_FALSE(platform::WaitForProcess(h, 50));
    EXPECT_TRUE(platform::TerminateProcess(h));
    EXPECT_TRUE(platform::WaitForProcess(h, 5000));
    // Ended but not yet reaped by its parent: no longer a running process.
    EXPECT_EQ(platform::ProcessStartTime(c.Pid()), 0u);
    EXPECT_EQ(platform::OpenProcess(c.Pid(), 0), nullptr);
    platform::CloseProcess(h);
    // Reaping the child shows it was ended by SIGKILL, the signal TerminateProcess is expected to
    // send.
    ASSERT_TRUE(c.Wait(5000));
    EXPECT_TRUE(c.Killed(SIGKILL));
}

TEST_F(ProcessTest, NothingToOpenForAPidThatIsGone) {
    testenv::Child c;
    ASSERT_TRUE(c.Start("/bin/true", {}, session.Environment(), "/"));
    ASSERT_TRUE(c.Wait(5000));
    EXPECT_EQ(platform::OpenProcess(c.Pid(), 0), nullptr);
    // Pid 0 never opens.
    EXPECT_EQ(platform::OpenProcess(0, 0), nullptr);
    EXPECT_EQ(platform::ProcessImageName(c.Pid()), "");
}

}  // namespace
