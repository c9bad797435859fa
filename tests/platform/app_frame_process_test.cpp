// The application frame in processes of its own: bin/fake_instance, a program on the frame alone.
#include <signal.h>

#include <gtest/gtest.h>

#include "../app/ProgramFixture.h"
#include "platform/process/windows.h"

namespace {

namespace fs = std::filesystem;

class AppFrameProcess : public ::testing::Test {
protected:
    void SetUp() override { session.Enter(); }

    // The window of the copy with process id `pid`; empty when it has none.
    static platform::WindowRef WindowOf(int pid) {
        for (const auto& w : platform::EnumWindows()) {
            if (w.pid == pid) return w;
        }
        return {};
    }

    testenv::Session session;
};

TEST_F(AppFrameProcess, AnEndSignalInheritedAsIgnoredStaysIgnored) {
    // Started as "nohup fake_instance": SIGHUP comes in ignored. The close request sent after it
    // is taken after it, so the exit code tells which of the two ended the copy.
    auto dir = session.Root() / "copy";
    auto program = session.Install(fs::path(ZAVO_BIN_DIR) / "fake_instance", dir, "fake");
    auto ready = dir / "ready";
    testenv::Child c;
    ASSERT_TRUE(
        c.Start("/usr/bin/nohup",
                {program.string(), "--title", "t", "--ready", ready.string(), "--quit-code", "7"},
                session.Environment(), dir.string(), (dir / "out.txt").string()));
    ASSERT_TRUE(testenv::WaitUntil([&] { return fs::exists(ready); }, 10000));
    c.Signal(SIGHUP);
    platform::WindowRef w = WindowOf(c.Pid());
    ASSERT_TRUE(w);
    ASSERT_TRUE(platform::SendDestroy(w));
    ASSERT_TRUE(c.Wait(10000));
    EXPECT_EQ(c.ExitCode(), 7);
}

}  // namespace
