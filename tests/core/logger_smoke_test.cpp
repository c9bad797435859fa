/*
 * Checks that the logging macros compile with typed arguments, and what a fresh logger's default
 * mask accepts.
 */
#include <gtest/gtest.h>
#include "core/Logger.h"
TEST(LoggerSmoke, Compiles) {
    Logger log;
    std::string s = "x";
    EXPECT_FALSE(ZAVO_LOG(LOG_DEBUG, "a.cpp", 1, "A::B", "text {%d} {%s}", 5, s));
    EXPECT_TRUE(ZAVO_LOG(LOG_INFO, "a.cpp", 1, "A::B", "text"));
    ZAVO_LOG(LOG_INFO, "a.cpp", 1, "A::B", "text {%p}", &log);
    EXPECT_FALSE(ZAVO_DUMP("abc", 3));
}
