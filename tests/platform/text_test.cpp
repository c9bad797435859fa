/*
 * Checks conversion in both directions between UTF-8 and UTF-16, including each code-page name
 * that maps onto UTF-8. Invalid input is expected to turn into U+FFFD, and the last test
 * round-trips a sample of all scalar values.
 */
#include <gtest/gtest.h>

#include "platform/system/text.h"

namespace {

TEST(Text, Utf8ToUtf16) {
    struct Row {
        std::string in;
        std::u16string out;
    } rows[] = {
        {"", u""},
        {"abc", u"abc"},
        {"日本語", u"日本語"},
        {"\xC2\xA9", u"\u00A9"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        // Bytes that are not UTF-8: each broken sequence becomes one U+FFFD.
        {"\x80", u"\uFFFD"},
        {"a\xFF"
         "b",
         u"a\uFFFDb"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},            // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // a surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\xF5\x80", u"\uFFFD\uFFFD"},
        {"\xE3\x81", u"\uFFFD"},  // cut at the end
        {"\xE3\x81"
         "A",
         u"\uFFFDA"},
        {"\xF0\x9F\x98", u"\uFFFD"},
        {"\xF0\x9F\x98"
         "\xE6\x97\xA5",
         u"\uFFFD日"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.in));
        // The plain function and all three code-page names must give the same result for every
        // row, broken input included.
        EXPECT_EQ(platform::Utf8ToUtf16(r.in), r.out);
        EXPECT_EQ(platform::MultiByteToWide(platform::CP_ACP, r.in), r.out);
        EXPECT_EQ(platform::MultiByteToWide(platform::CP_THREAD_ACP, r.in), r.out);
        EXPECT_EQ(platform::MultiByteToWide(platform::CP_UTF8, r.in), r.out);
    }
}

TEST(Text, Utf16ToUtf8) {
    struct Row {
        std::u16string in;
        std::string out;
    } rows[] = {
        {u"", ""},
        {u"ファイル(&F)", "ファイル(&F)"},
        {u"\u3000パラメータ", "　パラメータ"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\u07FF\u0800\uFFFF", "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        // Unpaired surrogates become U+FFFD.
        {std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
        {std::u16string(1, char16_t(0xDC00)) + u"a",
         "\xEF\xBF\xBD"
         "a"},
        {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::u16string{char16_t(0xD83D), u'x'}, "\xEF\xBF\xBDx"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.out));
        EXPECT_EQ(platform::Utf16ToUtf8(r.in), r.out);
        EXPECT_EQ(platform::WideToMultiByte(platform::CP_THREAD_ACP, r.in), r.out);
    }
}

TEST(Text, EveryScalarValueRoundTrips) {
    std::u16string all;
    // The loop steps by 1 through the BMP and by 97 above it. It starts at 1, so NUL is left out,
    // and the last value sampled is 0x10FFFA; 0x10FFFF is checked in the first test.
    for (char32_t c = 1; c <= 0x10FFFF; c += (c < 0x10000 ? 1 : 97)) {
        // Surrogate code points are not scalar values and would not round-trip.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (c < 0x10000) {
            all.push_back(static_cast<char16_t>(c));
        } else {
            // For 0x1F600: 0xF600 >> 10 is 0x3D, giving high unit 0xD83D; 0xF600 & 0x3FF is 0x200,
            // giving low unit 0xDE00.
            all.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            all.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    EXPECT_EQ(platform::Utf8ToUtf16(platform::Utf16ToUtf8(all)), all);
}

}  // namespace
