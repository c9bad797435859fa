// Crash guard pieces that need no fault: the record line and the message text.
#include <cstdint>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "core/Exception.h"
#include "core/Format.h"
#include "platform/process/fault.h"

namespace {

// Builds a std::tm the way the struct stores its fields, with years counted from 1900 and months
// from zero, so Time(2018, 9, 20, ...) gives tm_year 118 and tm_mon 8; all other fields stay zero.
std::tm Time(int year, int mon, int day, int h, int m, int s) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

// Each parameter goes into the next ExceptionInformation slot in order, and NumberParameters is
// counted up once per parameter.
platform::ExceptionRecord Record(std::uintptr_t address, std::uint32_t code, std::uint32_t flags,
                                 std::initializer_list<std::uintptr_t> params) {
    platform::ExceptionRecord r;
    r.ExceptionAddress = reinterpret_cast<void*>(address);
    r.ExceptionCode = code;
    r.ExceptionFlags = flags;
    for (std::uintptr_t p : params) r.ExceptionInformation[r.NumberParameters++] = p;
    return r;
}

// Each case pins the whole line. The address is upper-case hex padded to at least eight digits and
// never cut (0xABC gives 00000ABC, 0x7FFF12345678 keeps twelve digits). Code and flags are
// lower-case hex with no padding. Milliseconds always take three digits (7 gives 007, 70 gives
// 070). Each parameter is written as [index]value, both in lower-case hex.
TEST(ExceptionRecordLine, Layout) {
    struct Case {
        platform::ExceptionRecord record;
        std::tm time;
        int ms;
        const char* expected;
    };
    const Case cases[] = {
        {Record(0x1234ABCD, 0xC0000005, 0, {0, 0x1c}), Time(2018, 9, 20, 12, 34, 56), 7,
         "2018/09/20 12:34:56.007 [ERROR] ADDR:1234ABCD CODE:c0000005 FLAG:0 [0]0 [1]1c"},
        // No parameters: the line ends after the flags. Short values are padded / not padded.
        {Record(0xABC, 0xC0000094, 0, {}), Time(2001, 1, 2, 3, 4, 5), 70,
         "2001/01/02 03:04:05.070 [ERROR] ADDR:00000ABC CODE:c0000094 FLAG:0"},
        {Record(0, 0x80000003, 1, {}), Time(2030, 12, 31, 23, 59, 59), 700,
         "2030/12/31 23:59:59.700 [ERROR] ADDR:00000000 CODE:80000003 FLAG:1"},
        // A 64-bit address keeps all its digits.
        {Record(0x7FFF12345678, 0x5, 0x10, {1, 0}), Time(2024, 2, 29, 0, 0, 0), 0,
         "2024/02/29 00:00:00.000 [ERROR] ADDR:7FFF12345678 CODE:5 FLAG:10 [0]1 [1]0"},
        // Fifteen parameters: hexadecimal indexes.
        {Record(0x10, 0xE06D7363, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xFFFFFFFF}),
         Time(2018, 9, 20, 1, 2, 3), 999,
         "2018/09/20 01:02:03.999 [ERROR] ADDR:00000010 CODE:e06d7363 FLAG:0 [0]0 [1]1 [2]2 [3]3 "
         "[4]4 [5]5 [6]6 [7]7 [8]8 [9]9 [a]a [b]b [c]c [d]d [e]ffffffff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Exception::RecordLine(c.record, c.time, c.ms), c.expected);
    }
}

// The line must end at index e: the count is clamped to the fifteen slots the record holds, so no
// [f] entry can appear however large NumberParameters is.
TEST(ExceptionRecordLine, ParameterCountIsCapped) {
    platform::ExceptionRecord r = Record(1, 2, 3, {});
    r.NumberParameters = 99;  // more than the record can hold
    const std::string line = Exception::RecordLine(r, Time(2018, 1, 1, 0, 0, 0), 0);
    EXPECT_NE(line.find(" [e]0"), std::string::npos);
    EXPECT_EQ(line.find(" [f]"), std::string::npos);
}

// The message shows the address as {%p} prints it and the code and flags as upper-case eight-digit
// hex. Parameters are numbered from one and their values printed in decimal, so 0x1c shows as 28.
// With no parameters, the whole extra-information part is left off.
TEST(ExceptionMessageText, EntriesWithOneBasedParameters) {
    const auto withParams = Record(0x1234ABCD, 0xC0000005, 0, {1, 0x1c});
    const std::string pointer = FormatString("{%p}", withParams.ExceptionAddress);
    EXPECT_EQ(Exception::MessageText(withParams),
              "アドレス(" + pointer +
                  ")において、例外(C0000005:00000000)が発生しました。"
                  "\n\n以下の追加情報があります。"
                  "\n　パラメータ(1)：1"
                  "\n　パラメータ(2)：28");
    const auto none = Record(0x10, 0xC0000094, 0, {});
    EXPECT_EQ(Exception::MessageText(none),
              "アドレス(" + FormatString("{%p}", none.ExceptionAddress) +
                  ")において、例外(C0000094:00000000)が発生しました。");
}

}  // namespace
