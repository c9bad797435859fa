#include <unistd.h>

#include <gtest/gtest.h>

#include "../app/ProgramFixture.h"
#include "platform/procs.h"
#include "platform/windows.h"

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
    testenv::WriteFile(dir / (std::to_string(c.Pid()) + ".1"), "12345\n1\nZAVO3.1");
    testenv::WriteFile(dir / (std::to_string(::getpid()) + ".99"), "1\n2\nZAVO3.1");
    testenv::WriteFile(dir / "garbage", "x");
    EXPECT_TRUE(platform::EnumWindows().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / (std::to_string(c.Pid()) + ".1")));
}

TEST_F(WindowRegistryTest, TitleIsCutAtACharacterBoundary) {
    platform::WindowRef w;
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
    EXPECT_EQ(got, id);
    platform::SetLocalDestroyHandler(nullptr);
    platform::UnregisterTopLevelWindow(id);
    EXPECT_FALSE(platform::SendDestroy(platform::WindowRef{}));
}

}  // namespace
