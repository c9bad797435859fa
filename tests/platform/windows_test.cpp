/*
 * Checks the top-level window registry and the signal that carries close requests. Windows are
 * kept as record files under the session's platform folder. EnumWindows lists them newest first
 * and skips records whose process has ended or whose start time differs from the live process with
 * that pid; the tests see records of an ended process, and a mismatched record at a live window's
 * pid and id, deleted along the way. SendDestroy to a window of this process goes to the handler
 * set with SetLocalDestroyHandler, and two requests signalled to one process both arrive, each
 * with its value.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../app/ProgramFixture.h"
#include "platform/process/processes.h"
#include "platform/process/windows.h"

namespace {

class WindowRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { session.Enter(); }
    testenv::Session session;
};

TEST_F(WindowRegistryTest, WindowsAreListedNewestFirstWithTheirOwner) {
    unsigned a = platform::RegisterTopLevelWindow("first");
    unsigned b = platform::RegisterTopLevelWindow("second");
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    auto list = platform::EnumWindows();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].title, "second");
    EXPECT_EQ(list[1].title, "first");
    EXPECT_EQ(platform::GetWindowProcessId(list[0]), ::getpid());
    // The record keeps the owner's start time, so a later process that reuses the pid can be told
    // apart.
    EXPECT_EQ(list[0].startTime, platform::ProcessStartTime(::getpid()));

    platform::UnregisterTopLevelWindow(b);
    list = platform::EnumWindows();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, a);
    platform::UnregisterTopLevelWindow(a);
    EXPECT_TRUE(platform::EnumWindows().empty());
}

TEST_F(WindowRegistryTest, RecordsOfEndedProcessesAreNoWindows) {
    testenv::Child c;
    ASSERT_TRUE(c.Start("/bin/true", {}, session.Environment(), "/"));
    ASSERT_TRUE(c.Wait(5000));
    auto dir = session.PlatformRoot() / "windows";
    // A process that is gone, and a live pid whose start time does not match.
    testenv::WriteFile(dir / (std::to_string(c.Pid()) + ".12345.1"), "12345\n1\nZAVO3.1");
    testenv::WriteFile(dir / (std::to_string(::getpid()) + ".1.99"), "1\n2\nZAVO3.1");
    testenv::WriteFile(dir / "garbage", "x");
    // None of the three records, including one whose name does not parse, yields a window.
    EXPECT_TRUE(platform::EnumWindows().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / (std::to_string(c.Pid()) + ".12345.1")));
}

TEST_F(WindowRegistryTest, ARecordOfADeadProcessWithTheSamePidNeverTakesALiveOnesPlace) {
    // A process that had this pid before, with a window of the same id, left its record; its
    // clean-up must not remove the live window's record.
    unsigned id = platform::RegisterTopLevelWindow("live");
    ASSERT_NE(id, 0u);
    platform::WindowRef dead;
    dead.pid = ::getpid();
    dead.id = id;
    // One less than the live process's start time: the pid and id match the live window, but the
    // record's path does not.
    dead.startTime = platform::ProcessStartTime(::getpid()) - 1;
    testenv::WriteFile(platform::WindowRecordPath(dead),
                       std::to_string(dead.startTime) + "\n1\nZAVO3.1");
    auto list = platform::EnumWindows();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, "live");
    // Only the dead record is removed, and the second listing shows that the live one survived.
    EXPECT_FALSE(std::filesystem::exists(platform::WindowRecordPath(dead)));
    EXPECT_EQ(platform::EnumWindows().size(), 1u);
    platform::UnregisterTopLevelWindow(id);
}

TEST_F(WindowRegistryTest, TitleIsCutAtACharacterBoundary) {
    platform::WindowRef w;
    // 257 bytes; the cut falls inside the three-byte character, which is dropped whole instead of
    // being split.
    w.title = std::string(254, 'a') + "あ";  // 254 + 3 bytes
    EXPECT_EQ(platform::GetWindowText(w), std::string(254, 'a'));
    w.title = "ZAVO3.1";
    EXPECT_EQ(platform::GetWindowText(w), "ZAVO3.1");
}

TEST_F(WindowRegistryTest, DestroyOfAWindowOfThisProcessGoesToItsHandler) {
    unsigned got = 0;
    platform::SetLocalDestroyHandler([&](unsigned id) { got = id; });
    unsigned id = platform::RegisterTopLevelWindow("mine");
    auto list = platform::EnumWindows();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(platform::SendDestroy(list[0]));
    // The handler has already run, with the window's id, by the time SendDestroy returns.
    EXPECT_EQ(got, id);
    platform::SetLocalDestroyHandler(nullptr);
    platform::UnregisterTopLevelWindow(id);
    // A default WindowRef names no window, so nothing is sent.
    EXPECT_FALSE(platform::SendDestroy(platform::WindowRef{}));
}

TEST(WindowSignal, TwoCloseRequestsToOneProcessAreBothDelivered) {
    // A child of its own blocks the signal, so both requests wait until it looks for them.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sigset_t set;
        sigemptyset(&set);
        // While blocked, both signals stay pending; a signal that does not queue would merge them
        // into one.
        sigaddset(&set, platform::WindowSignal());
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
        platform::HPROCESS self = platform::OpenProcess(::getpid());
        platform::SignalProcess(self, platform::WindowSignal(), 1);
        platform::SignalProcess(self, platform::WindowSignal(), 2);
        int got = 0;
        siginfo_t info;
        const timespec none{0, 0};
        // A zero timeout drains the pending signals without waiting: 1 gives 0 × 10 + 1 = 1, then
        // 2 gives 12. _exit then returns the total as the exit status without running the exit
        // handlers copied from the parent.
        while (::sigtimedwait(&set, &info, &none) == platform::WindowSignal())
            got = got * 10 + info.si_value.sival_int;
        ::_exit(got);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 12);  // both, in order
}

}  // namespace
