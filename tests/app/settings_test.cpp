// The modules' tables of configuration keys: their code defaults, the default configuration's
// values, and the clamp of numbers outside a key's range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ZAVO3.h"
#include "bridge/SipClient.h"
#include "bridge/ZAVO3Session.h"
#include "core/Config.h"
#include "core/Logger.h"
#include "fakes/LogCapture.h"
#include "net/WebSocket.h"

namespace {

// Pairs a key with the value the default configuration gives it, which the first test expects once
// the layers are loaded.
struct IntRow {
    const IntSetting& setting;
    int resource;  // the value of the default configuration
};
struct TextRow {
    const TextSetting& setting;
    // Read with the program folder "/prog", for example "/prog/log/ZAVO3.1-%Y%m%d.log" for the log
    // file name.
    std::string codeDefault;  // with the program folder "/prog"
    // Checked only as a suffix, because the folder that the configured value starts with is not
    // "/prog/".
    std::string resource;     // relative to the program's own folder
};

// Several rows differ from their code default, so a match proves the configuration was read:
// output 0x001D0000 against 0x150000, clientLimit 16 against 2, and reloadInitial and reloadRetry
// 10 against 30.
const IntRow kIntRows[] = {
    {LoggerSettings::output, 0x001D0000},      {LoggerSettings::level, 0x00FFF00F},
    {LoggerSettings::fileExpire, 14},          {WebSocketSettings::port, 27661},
    {WebSocketSettings::clientLimit, 16},      {WebSocketSettings::messageLimit, 2048},
    {ServerConfigSettings::reloadInitial, 10}, {ServerConfigSettings::reloadInterval, 3600},
    {ServerConfigSettings::reloadRetry, 10},   {ProxySettings::use, 0},
    {SessionSettings::devicesMs, 500},         {SessionSettings::buttonsMs, 50},
    {SipClientSettings::waveFormat, 1},        {SipClientSettings::channels, 1},
    {SipClientSettings::frequency, 8000},      {SipClientSettings::bits, 8},
    {SipClientSettings::bufferSize, 1200},     {SipClientSettings::bufferCount, 8},
};
const TextRow kTextRows[] = {
    {LoggerSettings::fileName, "/prog/log/ZAVO3.1-%Y%m%d.log", "/log/ZAVO3.1-%Y%m%d.log"},
    {WebSocketSettings::host, "localhost", "localhost"},
};

TEST(SettingsTable, CodeDefaultsAndTheDefaultConfiguration) {
    // No configuration is loaded yet, so each Read must return the code default.
    ASSERT_EQ(Config::Instance, nullptr);
    EXPECT_EQ(LoggerSettings::output.def, 0x150000);
    EXPECT_EQ(LoggerSettings::level.def, 0xFFF000);
    EXPECT_EQ(WebSocketSettings::clientLimit.def, 2);
    EXPECT_EQ(ServerConfigSettings::reloadInitial.def, 30);
    EXPECT_EQ(ServerConfigSettings::reloadInterval.def, 3600);
    EXPECT_EQ(ServerConfigSettings::reloadRetry.def, 30);
    for (const IntRow& r : kIntRows) {
        SCOPED_TRACE(r.setting.key);
        EXPECT_EQ(Config::Read(r.setting), r.setting.def) << "no configuration: the code default";
        // Each code default must lie within its key's own range, or Read would clamp it.
        EXPECT_GE(r.setting.def, r.setting.min);
        EXPECT_LE(r.setting.def, r.setting.max);
    }
    for (const TextRow& r : kTextRows) {
        SCOPED_TRACE(r.setting.key);
        EXPECT_EQ(Config::Read(r.setting, "/prog"), r.codeDefault);
    }

    // Keeps only warnings and errors, with function and level. A value in the default
    // configuration outside its range would log a clamp warning, so the empty capture at the end
    // proves that all of them fit.
    zavo_test::LogCapture log(ADD_FUNCTION | ADD_LEVEL, LOG_ERROR | LOG_WARN);
    Config config;
    ASSERT_TRUE(LoadConfigLayers(config, "", ""));
    for (const IntRow& r : kIntRows) {
        SCOPED_TRACE(r.setting.key);
        EXPECT_EQ(Config::Read(r.setting), r.resource);
    }
    for (const TextRow& r : kTextRows) {
        SCOPED_TRACE(r.setting.key);
        const std::string value = Config::Read(r.setting, "/prog");
        EXPECT_TRUE(value.ends_with(r.resource)) << value;
        EXPECT_FALSE(value.starts_with("/prog/")) << "a configured value wins over the default";
    }
    EXPECT_EQ(log.Lines(), std::vector<std::string>{}) << "the defaults lie within the ranges";
}

// Each Read clamps to the nearer bound and logs one warning naming the key, the value read, the
// range and the value used: 70000 becomes 65535, 0 becomes 1, and 2147483647 becomes 1048576. The
// warnings come in the order of the reads.
TEST(SettingsTable, NumbersOutsideTheRangeAreClampedWithAWarning) {
    zavo_test::LogCapture log(ADD_FUNCTION | ADD_LEVEL, LOG_ERROR | LOG_WARN);
    Config config;
    config.LoadFromText(
        "websocket.server.port: 70000\nwebsocket.client.limit: 0\n"
        "websocket.message.limit: 0x7FFFFFFF\n");
    EXPECT_EQ(Config::Read(WebSocketSettings::port), 65535);
    EXPECT_EQ(Config::Read(WebSocketSettings::clientLimit), 1);
    // 1 << 20 is 1048576, the upper bound of messageLimit.
    EXPECT_EQ(Config::Read(WebSocketSettings::messageLimit), 1 << 20);
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{
                  "Config::Read [WARN] : "
                  "設定値が範囲外です(websocket.server.port:70000)。0から65535の範囲の65535を"
                  "使用します。",
                  "Config::Read [WARN] : "
                  "設定値が範囲外です(websocket.client.limit:0)。1から1024の範囲の1を使用します。",
                  "Config::Read [WARN] : "
                  "設定値が範囲外です(websocket.message.limit:2147483647)。1024から1048576の範囲の"
                  "1048576を使用します。",
              }));
}

}  // namespace
