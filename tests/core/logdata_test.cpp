/*
 * Checks LogData, a single log record. Its constructor stamps the clock time and the caller's
 * process and thread ids, and Format writes the record as one line into a string or stream, adding
 * only the parts its flags ask for. Format prints local time, so the fixture sets TZ to UTC before
 * each test and puts back the old value, or removes it, afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "core/LogData.h"
#include "log_time.h"
#include "platform/system/clock.h"

namespace {

class LogDataFormat : public testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        hadTz_ = tz != nullptr;
        if (tz) oldTz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // Time and ids are overwritten after construction so every row prints the same stamp and
    // [12:34]; t only receives the local time that Format fills in.
    static std::string Line(std::uint32_t flags, int level, std::int64_t time,
                            const char* text = "abc") {
        LogData r(flags, level, "Config.cpp", 123, "Logger::Start", text);
        r.time = time;
        r.processId = 12;
        r.threadId = 34;
        std::tm t{};
        std::string out;
        r.Format(t, out);
        return out;
    }

    bool hadTz_ = false;
    std::string oldTz_;
};

// The rows show the parts in a fixed order: time, file(line), function with [pid:tid] attached,
// [LEVEL], then " : " and the text. With flags that add nothing, including kind bits alone, even
// the separator is dropped and only the text remains.
TEST_F(LogDataFormat, LayoutOfEachFlagAndLevel) {
    const std::int64_t t = At(2018, 9, 20, 9, 5, 3, 420000);  // .042
    struct Row {
        std::uint32_t flags;
        int level;
        const char* expected;
    } rows[] = {
        {0x001D0000, LOG_INFO, "2018/09/20 09:05:03.042 Logger::Start[12:34] [INFO] : abc"},
        {0x00150000, LOG_INFO, "2018/09/20 09:05:03.042 Logger::Start [INFO] : abc"},
        {0x001F0000, LOG_WARN,
         "2018/09/20 09:05:03.042 Config.cpp(123) Logger::Start[12:34] [WARN] : abc"},
        {0x00170000, LOG_WARN,
         "2018/09/20 09:05:03.042 Config.cpp(123) Logger::Start [WARN] : abc"},
        {0x00020000, LOG_INFO, "Config.cpp(123) : abc"},
        {0x00010000, LOG_INFO, "2018/09/20 09:05:03.042 : abc"},
        {0x00040000, LOG_INFO, "Logger::Start : abc"},
        {0x00080000, LOG_INFO, "[12:34] : abc"},
        {0x000C0000, LOG_INFO, "Logger::Start[12:34] : abc"},
        {0x00100000, LOG_ERROR, "[ERROR] : abc"},
        {0x00100000, LOG_DEBUG, "[DEBUG] : abc"},
        {0x00100000, LOG_TRACE, "[TRACE] : abc"},
        {0x00100000, 0x00F0F000, "[ERROR] : abc"},
        {0x00100000, 0x000000F1, "[TRACE] : abc"},
        {0x00100000, 0x00000100, "[DEBUG] : abc"},
        {0x00100000, 0x0000000F, ": abc"},
        {0x00100000, LOG_FATAL, "[FATAL] : abc"},
        {0x00200000, LOG_INFO, ": abc"},
        {0x80000000, LOG_INFO, ": abc"},
        // Kind bits print nothing.
        {0x00000002, LOG_INFO, "abc"},
        {0, 0x000000F1, "abc"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << "flags 0x" << r.flags << " level 0x" << r.level);
        EXPECT_EQ(Line(r.flags, r.level, t), r.expected);
    }
}

// Units of 100 ns are truncated, not rounded, to milliseconds: 50000 units are 5 ms and print
// .005, and 9999999 units print .999 and never roll into the next second.
TEST_F(LogDataFormat, MillisecondsAreTruncatedToThreeDigits) {
    EXPECT_EQ(Line(ADD_TIME, 0, At(2018, 9, 20, 23, 59, 59, 50000), ""),
              "2018/09/20 23:59:59.005 : ");
    EXPECT_EQ(Line(ADD_TIME, 0, At(2018, 9, 20, 23, 59, 59, 9999999), ""),
              "2018/09/20 23:59:59.999 : ");
    EXPECT_EQ(Line(ADD_TIME, 0, At(2018, 9, 21, 0, 0, 0), ""), "2018/09/21 00:00:00.000 : ");
}

// Under JST-9 the stamp of 15:30 UTC is 00:30 the next day; Format returns the very tm it was
// given, now holding that local time (tm_year 118 is 2018).
TEST_F(LogDataFormat, ReturnsTheRecordsLocalTime) {
    setenv("TZ", "JST-9", 1);
    tzset();
    LogData r(ADD_TIME, LOG_INFO, nullptr, 0, nullptr, "x");
    r.time = At(2018, 9, 20, 15, 30, 0);
    std::tm t{};
    std::ostringstream os;
    std::tm& back = r.Format(t, os);
    EXPECT_EQ(&back, &t);
    EXPECT_EQ(os.str(), "2018/09/21 00:30:00.000 : x");
    EXPECT_EQ(t.tm_year, 118);
    EXPECT_EQ(t.tm_mday, 21);
    EXPECT_EQ(t.tm_hour, 0);
}

// The manual clock is set in microseconds and the record keeps 100 ns units, so 12345678 becomes
// 123456780. The real clock is restored right after construction because the stamp is taken there.
TEST(LogData, StampsTimeAndIdsOfTheCaller) {
    platform::UseManualClockForTest(0, 12345678);
    LogData r(ADD_TIME, LOG_INFO, "f.cpp", 1, "F::G", "text");
    platform::UseRealClockForTest();
    EXPECT_EQ(r.time, 123456780);
    EXPECT_EQ(r.processId, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(r.text, "text");

    std::uint32_t other = 0;
    // A record made on another thread carries a different, non-zero thread id.
    std::thread([&] { other = LogData(0, 0, nullptr, 0, nullptr, "").threadId; }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, r.threadId);
    EXPECT_EQ(r.threadId, static_cast<std::uint32_t>(gettid()));

    // A null text becomes empty, and with the real clock the stamp lies within five seconds of
    // std::time.
    LogData now(0, 0, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(now.text, "");
    EXPECT_NEAR(static_cast<double>(now.time) / 1e7, static_cast<double>(std::time(nullptr)), 5.0);
}

}  // namespace
