// Ending other copies of the program, with stand-in processes that own windows.
#include <signal.h>

#include <gtest/gtest.h>

#include "ProgramFixture.h"
#include "app/SingleInstance.h"

namespace {

namespace fs = std::filesystem;

class InstancesTest : public ::testing::Test {
protected:
    void SetUp() override { session.Enter(); }

    // Starts a stand-in named `image` and waits until it is ready.
    void StartFake(testenv::Child& c, const std::string& image,
                   const std::vector<std::string>& args) {
        auto dir = session.Root() / ("copy" + std::to_string(++copies));
        auto program = session.Install(fs::path(ZAVO_BIN_DIR) / "fake_instance", dir, image);
        auto ready = dir / "ready";
        std::vector<std::string> all = args;
        all.push_back("--ready");
        all.push_back(ready.string());
        ASSERT_TRUE(session.Start(c, program, all));
        ASSERT_TRUE(testenv::WaitUntil([&] { return fs::exists(ready); }, 5000));
    }

    testenv::Session session;
    int copies = 0;
};

TEST_F(InstancesTest, ACopyThatReactsEndsItselfAndOneThatDoesNotIsEnded) {
    testenv::Child reacting, ignoring;
    StartFake(reacting, "ZAVO3.1.exe", {"--title", "ZAVO3.1"});
    StartFake(ignoring, "ZAVO3.1.exe", {"--title", "ZAVO3.1", "--ignore-destroy"});
    // The image-name lookup finds the copy even when the name is written in another letter case.
    ASSERT_TRUE(FindProcessWindow("zavo3.1.EXE", "ZAVO3.1"));

    TerminateOtherInstances();
    ASSERT_TRUE(reacting.Wait(3000));
    EXPECT_TRUE(reacting.Exited());
    EXPECT_EQ(reacting.ExitCode(), 0);
    ASSERT_TRUE(ignoring.Wait(3000));
    // The copy started with "--ignore-destroy" does not end on its own and has to be ended by
    // SIGKILL.
    EXPECT_TRUE(ignoring.Killed(SIGKILL));
    // A null title asks for any window of that image, so no copy's window is left.
    EXPECT_FALSE(FindProcessWindow("ZAVO3.1.exe", nullptr));
}

// A copy whose image differs only in letter case is ended only when it owns the titled window; a
// windowless copy and an image with a suffix keep running.
TEST_F(InstancesTest, OtherCaseIsEndedOnlyThroughItsWindow) {
    testenv::Child withWindow, without, otherTitle;
    StartFake(withWindow, "zavo3.1.exe", {"--title", "ZAVO3.1"});
    StartFake(without, "zavo3.1.exe", {});
    StartFake(otherTitle, "ZAVO3.1.exe.bak", {"--title", "ZAVO3.1"});

    TerminateOtherInstances();
    ASSERT_TRUE(withWindow.Wait(3000));
    EXPECT_EQ(withWindow.ExitCode(), 0);
    EXPECT_TRUE(without.Running());
    EXPECT_TRUE(otherTitle.Running());
}

// This second session is never entered, so its copy is not one of this session's others.
TEST_F(InstancesTest, CopiesOfAnotherSessionAreLeftAlone) {
    testenv::Session other;
    auto program =
        other.Install(fs::path(ZAVO_BIN_DIR) / "fake_instance", other.Root() / "x", "ZAVO3.1.exe");
    testenv::Child c;
    auto ready = other.Root() / "ready";
    ASSERT_TRUE(other.Start(c, program, {"--title", "ZAVO3.1", "--ready", ready.string()}));
    ASSERT_TRUE(testenv::WaitUntil([&] { return fs::exists(ready); }, 5000));
    TerminateOtherInstances();
    EXPECT_TRUE(c.Running());
}

}  // namespace
