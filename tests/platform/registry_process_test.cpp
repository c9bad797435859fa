// The registry file shared by processes: writers at once lose no change, and a writer killed in
// the middle of its writes leaves a whole file, and nothing of its unfinished write once the next
// call has run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "../app/ProgramFixture.h"
#include "platform/registry/registry.h"

namespace {

using namespace platform;

constexpr const char* kKey = "Software\\ZAVO3 Test";
const std::string kWriter = std::string(ZAVO_BIN_DIR) + "/registry_writer";

class RegistryProcess : public ::testing::Test {
protected:
    void SetUp() override { session.Enter(); }

    bool StartWriter(testenv::Child& child, const std::string& prefix, int count) {
        return child.Start(kWriter, {prefix, std::to_string(count)}, session.Environment(),
                           session.Root().string());
    }
    // The values of the test key.
    std::string Dump() { return DumpRegistryKeyForTest(HKEY_CURRENT_USER, kKey); }
    static int Lines(const std::string& dump) {
        return static_cast<int>(std::count(dump.begin(), dump.end(), '\n'));
    }

    testenv::Session session;
};

TEST_F(RegistryProcess, TwoProcessesWritingAtOnceLoseNoChange) {
    testenv::Child a, b;
    ASSERT_TRUE(StartWriter(a, "a", 150));
    ASSERT_TRUE(StartWriter(b, "b", 150));
    ASSERT_TRUE(a.Wait(60000));
    ASSERT_TRUE(b.Wait(60000));
    EXPECT_EQ(a.ExitCode(), 0);
    EXPECT_EQ(b.ExitCode(), 0);
    const std::string dump = Dump();
    EXPECT_EQ(Lines(dump), 300);
    for (const char* line :
         {"a0=dword:0\n", "a149=dword:149\n", "b0=dword:0\n", "b149=dword:149\n"})
        EXPECT_NE(dump.find(line), std::string::npos) << line;
}

TEST_F(RegistryProcess, AWriterKilledInItsWritesLeavesEveryCompletedChange) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string prefix = "k" + std::to_string(round) + "-";
        testenv::Child writer;
        ASSERT_TRUE(StartWriter(writer, prefix, 0));
        // This writer's own values: the earlier rounds' may already be more than 40.
        ASSERT_TRUE(testenv::WaitUntil(
            [&] { return Dump().find(prefix + "39=") != std::string::npos; }, 30000));
        writer.Signal(SIGKILL);
        ASSERT_TRUE(writer.Wait(10000));
        // The file is whole and holds an unbroken run of this writer's values.
        const std::string dump = Dump();
        ASSERT_NE(dump, "(absent)");
        EXPECT_FALSE(std::filesystem::exists(RegistryFilePath(HKEY_CURRENT_USER) + ".tmp"));
        int run = 0;
        while (dump.find(prefix + std::to_string(run) + "=") != std::string::npos) ++run;
        EXPECT_GE(run, 1);
        EXPECT_EQ(dump.find(prefix + std::to_string(run + 1) + "="), std::string::npos);
    }
    // The next writer goes on from there.
    testenv::Child after;
    ASSERT_TRUE(StartWriter(after, "after", 1));
    ASSERT_TRUE(after.Wait(30000));
    EXPECT_EQ(after.ExitCode(), 0);
}

}  // namespace
