/*
 * Checks how platform paths come from the environment. ZAVO_PLATFORM_ROOT wins over
 * XDG_STATE_HOME, which wins over HOME, and relative values count as absent. UserFolders resolves
 * the same rules from a lookup function or from a NUL-separated environment block.
 * PrepareUserFolders makes the root private to the user, PlatformFolder creates folders with their
 * parents, and IsProtectedFolder tells system and home folders from the folders inside them.
 * EnvScope changes the real process environment for one case and restores it when it goes out of
 * scope, so no case leaks variables into the next.
 */
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "platform/files/paths.h"

namespace {

// Sets the variables for one case and puts the old values back afterwards.
class EnvScope {
public:
    // A nullopt value unsets the variable rather than setting it to an empty string, so a test can
    // tell an empty value from an absent one.
    explicit EnvScope(const std::map<std::string, std::optional<std::string>>& vars) {
        for (const auto& [name, value] : vars) {
            const char* old = getenv(name.c_str());
            // getenv's pointer may be invalidated by the setenv or unsetenv below, so the old
            // value is copied into a string first; an unset variable is saved as nullopt.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    // Each saved name is restored, and a variable that was unset before the scope is unset again
    // rather than left empty. Because a map holds each name once, the restore order does not
    // matter.
    ~EnvScope() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    // The value each variable had before the scope, or nullopt if it was unset. The constructor
    // fills it and the destructor replays it.
    std::map<std::string, std::optional<std::string>> saved_;
};

// An empty or relative value falls through to the next source, and trailing slashes are dropped.
// For example, with only HOME=/r/home set, the root is /r/home/.local/state/zavo3-platform.
TEST(PlatformRoot, Precedence) {
    using V = std::optional<std::string>;
    struct Case {
        V root, state, home;
        std::string expected;
    };
    const Case cases[] = {
        {"/r/root", "/r/state", "/r/home", "/r/root"},
        {"/r/root/", "/r/state", "/r/home", "/r/root"},
        {"", "/r/state", "/r/home", "/r/state/zavo3-platform"},
        {std::nullopt, "/r/state/", "/r/home", "/r/state/zavo3-platform"},
        // Relative values are not used.
        {"relative", "also/relative", "/r/home", "/r/home/.local/state/zavo3-platform"},
        {std::nullopt, std::nullopt, "/r/home", "/r/home/.local/state/zavo3-platform"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The scope is rebuilt on each pass, so every case starts from the original environment.
        EnvScope env(
            {{"ZAVO_PLATFORM_ROOT", c.root}, {"XDG_STATE_HOME", c.state}, {"HOME", c.home}});
        EXPECT_EQ(platform::PlatformRoot(), c.expected);
    }
}

// The effective user's home from the account database, or empty when there is no entry or no
// directory. It is the expected home when HOME is relative.
std::string DatabaseHome() {
    const passwd* pw = getpwuid(geteuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

// A relative XDG or root value is replaced by its HOME-based default. A trailing run of slashes is
// stripped before joining, so "/h//" gives "/h/.config". The root "/" gives "/.config", not
// "//.config".
TEST(UserFolders, OnlyAbsoluteValuesCountAndJoinsNeverDoubleTheSeparator) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::string home, data, state, config, root;
    };
    // Read before the cases, because the relative-HOME case builds every expected path from it.
    const std::string db = DatabaseHome();
    const Case cases[] = {
        {{{"HOME", "/h"}},
         "/h",
         "/h/.local/share",
         "/h/.local/state",
         "/h/.config",
         "/h/.local/state/zavo3-platform"},
        {{{"HOME", "/"}},
         "/",
         "/.local/share",
         "/.local/state",
         "/.config",
         "/.local/state/zavo3-platform"},
        {{{"HOME", "/h//"}},
         "/h",
         "/h/.local/share",
         "/h/.local/state",
         "/h/.config",
         "/h/.local/state/zavo3-platform"},
        // A relative HOME counts as absent: the user database's home.
        {{{"HOME", "h"}},
         db,
         db + "/.local/share",
         db + "/.local/state",
         db + "/.config",
         db + "/.local/state/zavo3-platform"},
        {{{"HOME", "/h"},
          {"XDG_DATA_HOME", "/d/"},
          {"XDG_STATE_HOME", "/s"},
          {"XDG_CONFIG_HOME", "/c"},
          {"ZAVO_PLATFORM_ROOT", "/r/"}},
         "/h",
         "/d",
         "/s",
         "/c",
         "/r"},
        {{{"HOME", "/h"},
          {"XDG_DATA_HOME", "d"},
          {"XDG_STATE_HOME", "./s"},
          {"XDG_CONFIG_HOME", "~/c"},
          {"ZAVO_PLATFORM_ROOT", "r"}},
         "/h",
         "/h/.local/share",
         "/h/.local/state",
         "/h/.config",
         "/h/.local/state/zavo3-platform"},
    };
    for (const Case& c : cases) {
        // The lookup returns nullptr for a name the case does not set, which Of treats as unset.
        // The returned pointer points into c.env, which outlives the call.
        auto folders = platform::UserFolders::Of([&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        // The trace shows the first value in map order. HOME sorts before the XDG_ and ZAVO_
        // names, and every case sets HOME, so each case is labelled by its HOME.
        SCOPED_TRACE(c.env.begin()->second);
        EXPECT_EQ(folders.home, c.home);
        EXPECT_EQ(folders.dataHome, c.data);
        EXPECT_EQ(folders.stateHome, c.state);
        EXPECT_EQ(folders.configHome, c.config);
        EXPECT_EQ(folders.platformRoot, c.root);
    }
    // Another process's environment block, by the same rules.
    const std::string block =
        std::string("PATH=/bin") + '\0' + "HOME=relative" + '\0' + "XDG_STATE_HOME=/s/" + '\0';
    // In the block, HOME=relative is ignored and XDG_STATE_HOME=/s/ loses its trailing slash. The
    // root is therefore /s/zavo3-platform, by the same rules as the lookup form.
    EXPECT_EQ(platform::UserFolders::OfBlock(block).platformRoot, "/s/zavo3-platform");
}

// PrepareUserFolders returns an empty string on success. Otherwise it returns a message that
// contains the offending path.
TEST(UserFolders, ThePlatformRootIsPrivateToTheUser) {
    const std::string base = zavo_test::MakeTempDir("zavo-paths");
    ASSERT_FALSE(base.empty());
    EnvScope home({{"HOME", base}});
    const std::string root = base + "/new/root";
    {
        EnvScope env({{"ZAVO_PLATFORM_ROOT", root}});
        EXPECT_EQ(platform::PrepareUserFolders(), "");
        // Both the intermediate folder and the root itself are expected to be created 0700.
        // Masking with 0777 drops the file-type bits from st_mode.
        for (const std::string& made : {base + "/new", root}) {
            struct stat st {};
            ASSERT_EQ(stat(made.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
        }
    }
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil;
        bool needsRoot;  // only root can give a folder to another user
    };
    const Case cases[] = {
        {"writable by others", [](const std::string& p) { chmod(p.c_str(), 0777); }, false},
        {"writable by the group", [](const std::string& p) { chmod(p.c_str(), 0770); }, false},
        {"another user's",
         [](const std::string& p) { ASSERT_EQ(chown(p.c_str(), 54321, 54321), 0); }, true},
        {"a file", [](const std::string& p) { std::ofstream(p) << "x"; }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without root, chown to another uid fails, so that case is skipped. The message uses
        // gtest's own skip prefix.
        if (c.needsRoot && ::geteuid() != 0) {
            std::printf("[ SKIPPED  ] %s: needs root\n", c.name);
            continue;
        }
        // Each case gets a fresh path, so an earlier spoiled folder cannot affect a later case. A
        // skipped case continues before the increment and uses no number.
        const std::string path = base + "/case" + std::to_string(++n);
        // For "a file", nothing may exist at the path yet, so that spoil can create a regular file
        // there instead of a folder.
        if (std::string(c.name) != "a file") mkdir(path.c_str(), 0700);
        c.spoil(path);
        EnvScope env({{"ZAVO_PLATFORM_ROOT", path}});
        EXPECT_NE(platform::PrepareUserFolders().find(path), std::string::npos);
    }
    std::filesystem::remove_all(base);
}

// The subfolder and its missing parents are created on demand. An empty name gives the root
// itself, without a trailing slash.
TEST(PlatformRoot, FolderIsCreatedWithItsParents) {
    const std::string base = zavo_test::MakeTempDir("zavo-paths");
    ASSERT_FALSE(base.empty());
    {
        EnvScope env({{"ZAVO_PLATFORM_ROOT", base + "/deep/root"}});
        EXPECT_EQ(platform::PlatformFolder("ui/sub"), base + "/deep/root/ui/sub");
        EXPECT_TRUE(std::filesystem::is_directory(base + "/deep/root/ui/sub"));
        EXPECT_EQ(platform::PlatformFolder(""), base + "/deep/root");
    }
    std::filesystem::remove_all(base);
}

// Some trees are protected throughout (/usr, /etc, /proc, /boot), while /tmp, /opt, /var, /home
// and the user's home are protected only as the folder itself. The empty path also counts as
// protected.
TEST(ProtectedFolder, SystemAndHomeFoldersButNotFoldersInThem) {
    EnvScope env({{"HOME", std::string("/srv/users/me")}});
    for (const char* p : {"/", "/usr", "/usr/local/lib", "/etc/x", "/home", "/root", "/tmp", "/opt",
                          "/var", "/srv/users/me", "/proc/1", "/boot/efi", ""})
        EXPECT_TRUE(platform::IsProtectedFolder(p)) << p;
    for (const char* p : {"/opt/zavo2", "/tmp/zavo/x", "/srv/users/me/ZAVO2", "/var/lib/zavo3",
                          "/home/someone/apps/zavo2"})
        EXPECT_FALSE(platform::IsProtectedFolder(p)) << p;
    // Every account's home, from the account database.
    EXPECT_TRUE(platform::IsProtectedFolder("/root"));
}

}  // namespace
