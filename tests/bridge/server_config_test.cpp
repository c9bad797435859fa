// The server configuration's map: copies under the lock, whole replacement.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/ServerConfig.h"

namespace {

TEST(ServerConfigMap, LookupsGiveCopiesOrAbsentAndReadNumbersAsTheLocalConfigDoes) {
    ServerConfig config;
    EXPECT_EQ(ServerConfig::Instance, &config);
    EXPECT_FALSE(config.GetString("A.sip.hostname"));
    EXPECT_EQ(config.GetInt("A.sip.port", 7), 7);

    ASSERT_TRUE(config.LoadFromText("A.sip.hostname: sip.example\nA.sip.port: 0x13c4\n"));
    EXPECT_EQ(config.GetString("A.sip.hostname"), "sip.example");
    EXPECT_EQ(config.GetInt("A.sip.port", 7), 5060);
    EXPECT_EQ(config.GetInt("A.keepalive.port", -1), -1);
}

TEST(ServerConfigMap, EachLoadReplacesTheWholeMapAndOneWithoutKeysChangesNothing) {
    ServerConfig config;
    ASSERT_TRUE(config.LoadFromText("A.sip.hostname: one\nB.sip.hostname: two\n"));
    ASSERT_TRUE(config.LoadFromText("B.sip.hostname: three\n"));
    EXPECT_FALSE(config.GetString("A.sip.hostname"));
    EXPECT_EQ(config.GetString("B.sip.hostname"), "three");

    for (const char* text : {"", "# only a comment\n", "<html>login</html>\n"}) {
        EXPECT_FALSE(config.LoadFromText(text)) << text;
        EXPECT_EQ(config.GetString("B.sip.hostname"), "three") << text;
    }
}

TEST(ServerConfigMap, OnlyTheFirstIsTheInstanceAndItsEndClearsItButItIsNeverTheLocalConfig) {
    auto first = std::make_unique<ServerConfig>();
    EXPECT_EQ(Config::Instance, nullptr);
    {
        ServerConfig second;
        EXPECT_EQ(ServerConfig::Instance, first.get());
    }
    EXPECT_EQ(ServerConfig::Instance, first.get());
    first.reset();
    EXPECT_EQ(ServerConfig::Instance, nullptr);
}

TEST(ServerConfigMap, ReadersDuringReloadsSeeOneWholeFileOrTheOther) {
    ServerConfig config;
    const std::string a = "H.sip.hostname: a\nH.sip.port: 1\n";
    const std::string b = "H.sip.hostname: b\nH.sip.port: 2\n";
    config.LoadFromText(a);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                auto host = config.GetString("H.sip.hostname");
                if (!host || (*host != "a" && *host != "b")) ++torn;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) config.LoadFromText(i % 2 ? a : b);
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
