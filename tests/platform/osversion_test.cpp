/*
 * Checks that platform::IsWindows8OrGreater follows the os.version line of the settings file under
 * the platform root. A missing line, or any text that is not exactly two dot-separated runs of
 * digits, counts as 10.0, so only a well-formed version below 6.2 gives false.
 */
#include <gtest/gtest.h>

#include "../app/ProgramFixture.h"
#include "platform/system/osversion.h"

namespace {

TEST(OsVersionTest, Windows8OrLaterFollowsThePlatformSettings) {
    testenv::Session session;
    session.Enter();
    struct Case {
        const char* settings;
        bool windows8;
    } cases[] = {
        {"", true},  // no line: 10.0
        {"os.version = 6.1\n", false},
        {"os.version = 6.1.1\n", false},
        {"os.version = 6.2\n", true},
        {"os.version=6.3\n", true},
        {"os.version = 5.9\n", false},
        {"os.version = 10.0\n", true},
        {"os.version = six\n", true},  // not a version: 10.0
        // Digits only: a sign or a blank inside makes it no version either.
        {"os.version = +6.1\n", true},
        {"os.version = 6.+1\n", true},
        {"os.version = 6. 1\n", true},
        {"os.version = 6 .1\n", true},
        {"os.version = -6.1\n", true},
        {"os.version = 6.1.\n", true},
        {"os.version = 6.1.0.0\n", true},
        {"os.version = 6\n", true},
        {"os.version = 0006.0001\n", false},
    };
    // Every case rewrites the same settings file, so these expectations hold only if each call
    // reads the file again rather than keeping an earlier answer.
    for (const auto& c : cases) {
        testenv::WriteFile(session.PlatformRoot() / "settings", c.settings);
        EXPECT_EQ(platform::IsWindows8OrGreater(), c.windows8) << c.settings;
    }
}

}  // namespace
