#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths.h"

namespace {

// Sets the variables for one case and puts the old values back afterwards.
class EnvScope {
public:
    explicit EnvScope(const std::map<std::string, std::optional<std::string>>& vars) {
        for (const auto& [name, value] : vars) {
            const char* old = getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    ~EnvScope() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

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
        EnvScope env(
            {{"ZAVO_PLATFORM_ROOT", c.root}, {"XDG_STATE_HOME", c.state}, {"HOME", c.home}});
        EXPECT_EQ(platform::PlatformRoot(), c.expected);
    }
}

TEST(PlatformRoot, FolderIsCreatedWithItsParents) {
    char tmpl[] = "/tmp/zavo_paths_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string base = tmpl;
    {
        EnvScope env({{"ZAVO_PLATFORM_ROOT", base + "/deep/root"}});
        EXPECT_EQ(platform::PlatformFolder("ui/sub"), base + "/deep/root/ui/sub");
        EXPECT_TRUE(std::filesystem::is_directory(base + "/deep/root/ui/sub"));
        EXPECT_EQ(platform::PlatformFolder(""), base + "/deep/root");
    }
    std::filesystem::remove_all(base);
}

}  // namespace
