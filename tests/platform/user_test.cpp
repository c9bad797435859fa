/*
 * Checks how the local app-data folder is resolved from HOME and XDG_DATA_HOME, and how the
 * administrator check follows the platform settings file. Each case sets both variables before the
 * call, so no case depends on the one before it.
 */
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../app/ProgramFixture.h"
#include "platform/files/settings.h"
#include "platform/files/user.h"

namespace {

namespace fs = std::filesystem;

class UserTest : public ::testing::Test {
protected:
    // Entering the session first puts HOME and the platform root under the test folder.
    // XDG_DATA_HOME is then cleared so the first call sees only HOME.
    void SetUp() override {
        session.Enter();
        ::unsetenv("XDG_DATA_HOME");
    }
    testenv::Session session;
};

// Symlinks in HOME or XDG_DATA_HOME resolve to their targets, trailing slashes drop off, and a
// relative XDG_DATA_HOME falls back to HOME/.local/share.
TEST_F(UserTest, LocalAppDataFolderIsCanonical) {
    fs::create_directories(session.Home() / ".local/share");
    fs::create_directories(session.Root() / "real");
    fs::create_directory_symlink(session.Root() / "real", session.Root() / "link");
    fs::path missing = session.Root() / "missing";
    fs::create_directory_symlink(session.Home(), session.Root() / "homelink");
    const std::string home = session.Home().string();
    const std::string link = (session.Root() / "link").string();
    struct Case {
        std::string home;
        std::string xdg;  // empty: unset
        fs::path expected;
    } cases[] = {
        {home, "", session.Home() / ".local/share"},
        {home + "/", "", session.Home() / ".local/share"},
        {(session.Root() / "homelink").string(), "", session.Home() / ".local/share"},
        {home, "relative/data", session.Home() / ".local/share"},
        {home, link, session.Root() / "real"},
        {home, link + "/", session.Root() / "real"},
        // A folder that does not exist is named as it is and not created.
        {home, missing.string(), missing},
        // A relative HOME counts as absent: the user database's home.
        {"relative/home", "",
         fs::weakly_canonical(fs::path(getpwuid(geteuid())->pw_dir) / ".local/share")},
    };
    for (const auto& c : cases) {
        ::setenv("HOME", c.home.c_str(), 1);
        if (!c.xdg.empty())
            ::setenv("XDG_DATA_HOME", c.xdg.c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        // The expected value is the path as a string, so a trailing slash or an unresolved link
        // would make it differ.
        EXPECT_EQ(platform::LocalAppDataDir(), c.expected.string()) << c.home << " " << c.xdg;
    }
    // Resolving the missing XDG folder must not create it.
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(UserTest, AdministratorTestFollowsThePlatformSettings) {
    auto settings = session.PlatformRoot() / "settings";
    // With no settings file yet, the answer is expected to follow whether the effective user is
    // root.
    EXPECT_EQ(platform::IsUserAnAdmin(), ::geteuid() == 0);
    testenv::WriteFile(settings, "# test\nadmin = no\n");
    EXPECT_FALSE(platform::IsUserAnAdmin());
    // CRLF line ends and spaces around "=" are still read, and a comment line earlier was skipped.
    testenv::WriteFile(settings, "other = 1\r\n  admin=yes  \r\n");
    EXPECT_TRUE(platform::IsUserAnAdmin());
    auto& file = platform::SettingsFile::Platform();
    EXPECT_EQ(file.ValueForTest(settings.string(), "other"), "1");
    // A key that is absent reads as an empty string.
    EXPECT_EQ(file.ValueForTest(settings.string(), "missing"), "");
}

}  // namespace
