/*
 * Tests the layered configuration load: defaults embedded as a resource come first, then the .conf
 * file, then the .setting file, each later layer replacing the same keys. Missing files are
 * skipped, but an empty resource table makes the load fail. The last test starts logging with no
 * config keys and expects one log file under the program folder's log directory.
 */
#include <gtest/gtest.h>

#include "ProgramFixture.h"
#include "app/ZAVO3.h"
#include "platform/system/resource.h"

namespace {

namespace fs = std::filesystem;

// The embedded defaults use CRLF line ends while the test files use LF, so both forms must parse.
const unsigned char kDefaults[] =
    "layer: resource\r\nonly.resource: r\r\nlogger.level: 0x00FFF00F\r\n";
// Subtracting one leaves out the literal's terminating NUL.
const std::size_t kDefaultsSize = sizeof kDefaults - 1;
// The table ends with an all-null entry.
const zavo_resources::EmbeddedResource kTable[] = {
    {"CONFIG", "ZAVO3.1.CONF", kDefaults, &kDefaultsSize},
    {nullptr, nullptr, nullptr, nullptr},
};
const zavo_resources::EmbeddedResource kEmpty[] = {{nullptr, nullptr, nullptr, nullptr}};

class ConfigLayersTest : public ::testing::Test {
protected:
    // Resets the table after each test so one test's table does not reach the next.
    void TearDown() override { platform::SetResourceTableForTest(nullptr); }
    testenv::Session session;
};

TEST_F(ConfigLayersTest, LaterLayersReplaceEarlierOnes) {
    platform::SetResourceTableForTest(kTable);
    auto conf = session.Root() / "ZAVO3.1.conf";
    auto setting = session.Root() / "ZAVO3.1.setting";
    testenv::WriteFile(conf, "layer: conf\nonly.conf: c\n");
    testenv::WriteFile(setting, "layer: setting\n");
    Config config;
    ASSERT_TRUE(LoadConfigLayers(config, conf.string(), setting.string()));
    EXPECT_EQ(config.GetString("layer").value_or("?"), "setting");
    EXPECT_EQ(config.GetString("only.resource").value_or("?"), "r");
    EXPECT_EQ(config.GetString("only.conf").value_or("?"), "c");
    // The resource's hex text must come back as the integer 0x00FFF00F.
    EXPECT_EQ(config.GetInt("logger.level", 0), 0x00FFF00F);
}

TEST_F(ConfigLayersTest, MissingFilesAreSkipped) {
    platform::SetResourceTableForTest(kTable);
    auto setting = session.Root() / "ZAVO3.1.setting";
    testenv::WriteFile(setting, "only.setting: s\n");
    Config config;
    ASSERT_TRUE(
        LoadConfigLayers(config, (session.Root() / "none.conf").string(), setting.string()));
    // The conf file is absent, so "layer" keeps the resource's value.
    EXPECT_EQ(config.GetString("layer").value_or("?"), "resource");
    EXPECT_EQ(config.GetString("only.setting").value_or("?"), "s");
    Config bare;
    ASSERT_TRUE(
        LoadConfigLayers(bare, (session.Root() / "a").string(), (session.Root() / "b").string()));
    EXPECT_EQ(bare.GetString("layer").value_or("?"), "resource");
}

TEST_F(ConfigLayersTest, NoDefaultConfigurationIsAFailure) {
    platform::SetResourceTableForTest(kEmpty);
    Config config;
    EXPECT_FALSE(LoadConfigLayers(config, "", ""));
}

TEST_F(ConfigLayersTest, TheProgramsDefaultsAreFound) {
    Config config;
    // No test table is set here, so the load uses the program's own resources.
    ASSERT_TRUE(LoadConfigLayers(config, "", ""));
    EXPECT_TRUE(config.GetString("logger.file.name").has_value());
}

TEST_F(ConfigLayersTest, WithoutALogFileNameTheLogGoesToTheProgramsFolder) {
    Config config;  // no key at all: the code defaults
    Logger log;
    auto dir = session.Root() / "prog";
    fs::create_directories(dir);
    StartLog(log, dir.string());
    ZAVO_LOG_AT(LOG_INFO, "t", 1, "t", "line");
    log.Stop();
    ASSERT_TRUE(fs::exists(dir / "log"));
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir / "log")) {
        ++files;
        // rfind with position 0 equal to 0 means the file name starts with the prefix.
        EXPECT_EQ(e.path().filename().string().rfind("ZAVO3.1-", 0), 0u);
        EXPECT_NE(testenv::ReadFile(e.path()).find("line"), std::string::npos);
    }
    EXPECT_EQ(files, 1);
}

}  // namespace
