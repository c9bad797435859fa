// The fake venue as a program: its usage on request, a refusal of what it does not know, and a
// standard output that is the hall's server configuration and nothing else.
#include <gtest/gtest.h>

#include <sstream>

#include "../app/ProgramFixture.h"

namespace {

TEST(FakeVenueProgram, HelpPrintsTheUsageAndAnUnknownOptionIsRefused) {
    testenv::Session session;
    const std::string program = std::string(ZAVO_BIN_DIR) + "/fake_venue";
    const std::string out = (session.Root() / "out.txt").string();
    struct Row {
        const char* arg;
        int exit;
    } rows[] = {{"--help", 0}, {"-h", 0}, {"--bogus", 2}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.arg);
        testenv::Child c;
        ASSERT_TRUE(c.Start(program, {r.arg}, session.Environment(), "", out));
        ASSERT_TRUE(c.Wait(10000));
        EXPECT_EQ(c.ExitCode(), r.exit);
        const std::string text = testenv::ReadFile(out);
        EXPECT_NE(text.find("usage: fake_venue [HALL [SECONDS [DATAGRAMS]]]\n"), std::string::npos)
            << text;
        EXPECT_EQ(text.find(".sip.hostname"), std::string::npos) << "no venue ran";
    }
}

// What it prints goes into the served file as it is: its closing summary goes to its standard
// error.
TEST(FakeVenueProgram, TheOutputIsTheHallsConfigurationAndTheSummaryGoesToTheError) {
    testenv::Session session;
    const std::string program = std::string(ZAVO_BIN_DIR) + "/fake_venue";
    const std::filesystem::path out = session.Root() / "server.conf";
    const std::filesystem::path err = session.Root() / "err.txt";
    testenv::Child c;
    ASSERT_TRUE(c.Start(program, {"hall-1", "1"}, session.Environment(), "", out.string(),
                        err.string()));
    ASSERT_TRUE(c.Wait(20000));
    EXPECT_EQ(c.ExitCode(), 0);
    std::istringstream lines(testenv::ReadFile(out));
    int keys = 0;
    for (std::string line; std::getline(lines, line); ++keys)
        EXPECT_EQ(line.rfind("hall-1.", 0), 0u) << line;
    EXPECT_EQ(keys, 7);
    EXPECT_EQ(testenv::ReadFile(err), "requests 0, pings 0, hole punches 0\n");
}

}  // namespace
