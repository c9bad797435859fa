// The application object's start-up frame and shutdown in a process of its own: bin/app_probe,
// the application with a few hooks (tests/peers/app_probe.cpp), installed as the program.
#include <signal.h>

#include <gtest/gtest.h>

#include "ProgramFixture.h"

namespace {

namespace fs = std::filesystem;

class FrameProcess : public ::testing::Test {
protected:
    void SetUp() override {
        session.Enter();
        exe = session.Install(fs::path(ZAVO_BIN_DIR) / "app_probe", session.InstallDir(),
                              "ZAVO3.1.exe");
    }

    fs::path Dir() const { return exe.parent_path(); }
    fs::path File(const std::string& name) const { return session.Root() / name; }
    std::string Read(const std::string& name) const { return testenv::ReadFile(File(name)); }

    // Starts the probe with its hooks set by `probe` ("PROBE_MODE=..." entries).
    void Start(testenv::Child& c, const std::vector<std::string>& probe,
               const std::vector<std::string>& args = {}) {
        std::vector<std::string> env = session.Environment();
        env.push_back("PROBE_EVENTS=" + File("events").string());
        env.push_back("PROBE_MARKER=" + File("marker").string());
        env.insert(env.end(), probe.begin(), probe.end());
        ASSERT_TRUE(c.Start(exe.string(), args, env, Dir().string(), File("out").string()));
    }

    bool WaitFor(const std::string& name, const std::string& text) const {
        return testenv::WaitUntil([&] { return Read(name).find(text) != std::string::npos; },
                                  20000);
    }

    std::size_t RecordLines() const {
        const std::string record = testenv::ReadFile(Dir() / "crush.log");
        return static_cast<std::size_t>(std::count(record.begin(), record.end(), '\n'));
    }

    testenv::Session session;
    fs::path exe;
};

TEST_F(FrameProcess, AFaultDuringTheStartUpRestartsFromNormalCode) {
    testenv::Child c;
    Start(c, {"PROBE_MODE=fault-at-start"});
    ASSERT_TRUE(c.Wait(20000));
    EXPECT_EQ(c.ExitCode(), 1);
    EXPECT_EQ(RecordLines(), 1u);
    // The restart's shutdown ran on the main thread, but not inside the signal handler.
    EXPECT_EQ(Read("events"), "ExitInstance main stack=normal\n");
    ASSERT_TRUE(WaitFor("marker", "\n"));
    EXPECT_EQ(Read("marker"), "args=--restart\n");
}

}  // namespace
