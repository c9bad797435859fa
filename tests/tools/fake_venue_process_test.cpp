// The fake venue as a program: its usage on request, and a refusal of what it does not know.
#include <gtest/gtest.h>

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

}  // namespace
