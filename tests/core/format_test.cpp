/*
 * Checks the placeholder formatter, which replaces only text of the form {%flags width conversion}
 * and copies everything else as it stands. Each table row sends the same format and arguments down
 * two paths, the va_list FormatString and the typed zavo_format::Format, and both must produce the
 * expected text. Later tests exercise the typed Arg path directly, the compile-time verdicts of
 * CheckFormat, and resource strings looked up by number from a table the fixture installs and
 * removes. The last test copies embedded resources into a std::string.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "core/Format.h"
#include "platform/system/stringtable.h"

namespace {

// line holds the ROW's __LINE__ so a failure points at its row; typed is empty for VROW rows,
// which RunTable then checks through the va_list path only.
struct Case {
    int line;
    const char* format;
    std::string expected;
    std::function<std::string()> varargs;  // the va_list engine
    std::function<std::string()> typed;    // the compile-time checked front end
};

// One row runs the same format and arguments through both argument paths.
#define ROW(expected, fmt, ...)                                                               \
    Case {                                                                                    \
        __LINE__, fmt, expected, [] { return FormatString(fmt __VA_OPT__(, ) __VA_ARGS__); }, \
            [] { return zavo_format::Format(fmt __VA_OPT__(, ) __VA_ARGS__); }                \
    }

// Rows whose arguments are not all consumed: the checked front end refuses them when compiling.
#define VROW(expected, fmt, ...)                                                        \
    Case {                                                                              \
        __LINE__, fmt, expected, [] { return FormatString(fmt, __VA_ARGS__); }, nullptr \
    }

// Makes a pointer argument from a number, so {%p} rows can state their expected text; P(48879)
// prints as 0xBEEF.
const void* P(std::uintptr_t v) { return reinterpret_cast<const void*>(v); }
// A null text that has the type const char*, so both argument paths receive a char pointer and not
// a bare nullptr.
const char* const kNull = nullptr;

// All rows share one test body, so SCOPED_TRACE names the failing row's source line and its
// format.
void RunTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "row at line " << c.line << ": \"" << c.format << "\"");
        EXPECT_EQ(c.varargs(), c.expected);
        if (c.typed) {
            EXPECT_EQ(c.typed(), c.expected);
        }
    }
}

// Zero padding goes before any sign, so {%05d} of -42 gives 00-42 and {%+05d} of 5 gives 000+5.
// '-' pads on the right, but {%-05d} still zero-pads on the left, and '0' pads text with spaces.
// An integer precision is accepted and ignored. Flags are recognised only in the order '-', '+',
// '0', each used at most once. {%c} prints the low byte, so 0x141 prints A.
TEST(Format, WidthAndFlags) {
    RunTable({
        ROW("42", "{%d}", 42),
        ROW("0001f", "{%05x}", 31u),
        ROW("00FF", "{%04X}", 255u),
        ROW("ABCDE", "{%X}", 703710u),
        ROW("[ab    ]", "[{%-6s}]", "ab"),
        ROW("[    ab]", "[{%6s}]", "ab"),
        ROW("[    ab]", "[{%06s}]", "ab"),
        ROW("[ab]", "[{%1s}]", "ab"),
        ROW("+5", "{%+d}", 5),
        ROW("+0", "{%+d}", 0),
        ROW("-5", "{%+d}", -5),
        ROW("00-42", "{%05d}", -42),
        ROW("000+5", "{%+05d}", 5),
        ROW("00042", "{%-05d}", 42),
        ROW("3    |", "{%-5d}|", 3),
        ROW("+3   |", "{%-+5d}|", 3),
        ROW("   42", "{%5d}", 42),
        ROW("    7", "{%5.2d}", 7),
        ROW("5", "{%.d}", 5),
        // "+" only for signed conversions.
        ROW("5", "{%+u}", 5u),
        ROW("ff", "{%+x}", 255u),
        // Flags in another order are part of the conversion text, which then matches nothing.
        ROW("{%0-5d}3", "{%0-5d}{%d}", 3),
        ROW("{%+-5d}", "{%+-5d}"),
        ROW("{%--5d}", "{%--5d}"),
        // "c" and "p" ignore width and flags.
        ROW("A", "{%c}", 65),
        ROW("A", "{%5c}", 65),
        ROW("A", "{%-05c}", 65),
        ROW("A", "{%c}", 0x141),
        ROW("(0xBEEF) 5:0", "({%p}) {%X}:{%X}", P(48879), 5u, 0u),
        ROW("0xAB", "{%08p}", P(0xAB)),
        ROW("0x0", "{%p}", P(0)),
    });
}

// {%ll} and {%l} with no conversion letter print as signed decimal. 78187493520 is 0x1234567890,
// which {%llX} prints upper-case. The {%lx} and LONG_MIN rows show that long is 64 bits on this
// platform.
TEST(Format, IntegerRanges) {
    RunTable({
        ROW("1099511627776", "{%lld}", 1099511627776LL),
        ROW("1234567890", "{%llX}", 78187493520LL),
        ROW("1099511627776", "{%ll}", 1099511627776LL),
        ROW("-9223372036854775808", "{%lld}", LLONG_MIN),
        ROW("18446744073709551615", "{%llu}", ULLONG_MAX),
        ROW("ffffffffffffffff", "{%llx}", -1LL),
        ROW("-2147483648", "{%d}", INT_MIN),
        ROW("4294967295", "{%u}", UINT_MAX),
        ROW("ffffffff", "{%x}", UINT_MAX),
        ROW("-9223372036854775808", "{%ld}", LONG_MIN),
        ROW("-7", "{%l}", -7L),
        ROW("18446744073709551615", "{%lu}", ULONG_MAX),
        ROW("ffffffffffffffff", "{%lx}", -1L),
        ROW("FFFFFFFFFFFFFFFF", "{%lX}", -1L),
        ROW("0000000000000000000a", "{%020llx}", 10LL),
    });
}

// The results match printf's %g with six significant digits: 1234567.0 gives 1.23457e+06 and
// 100000.0 gives 100000. A precision is ignored, so {%.2f} of 3.14159 still prints 3.14159. Zero
// padding again goes before the sign.
TEST(Format, FloatingPoint) {
    RunTable({
        ROW("1.5", "{%f}", 1.5),
        ROW("3.14159", "{%.2f}", 3.14159),
        ROW("1.23457e+06", "{%f}", 1234567.0),
        ROW("1e-05", "{%f}", 0.00001),
        ROW("100000", "{%f}", 100000.0),
        ROW("0", "{%f}", 0.0),
        ROW("+2", "{%+f}", 2.0),
        ROW("000-1.5", "{%07f}", -1.5),
        ROW("1.5     |", "{%-8f}|", 1.5),
    });
}

// Width, flags and letter case are reset for each placeholder, so nothing from {%05d} or {%X}
// carries into the next one.
TEST(Format, EachPlaceholderStartsFromTheDefaultState) {
    RunTable({
        ROW("FF 10", "{%X} {%d}", 255u, 10),
        ROW("aBc", "{%x}{%X}{%x}", 10u, 11u, 12u),
        ROW("00007|7", "{%05d}|{%d}", 7, 7),
        ROW("7    |    7", "{%-5d}|{%5d}", 7, 7),
        ROW("+1 1", "{%+d} {%d}", 1, 1),
    });
}

// Text that is not a complete placeholder with a known conversion is copied as it stands and takes
// no argument, so in "{%i} {%d}" the 7 goes to {%d}. The rows show that once "{%" is seen,
// everything up to the next '}' is judged as one placeholder. The inner {%d} of "{%{%d}}" is
// therefore never read and the 5 stays unused, which is why those rows are VROW. A bare %d outside
// braces is plain text, and {%.3s} ignores the precision.
TEST(Format, TextsThatAreNotPlaceholders) {
    RunTable({
        ROW("{%i} 7", "{%i} {%d}", 7),
        ROW("{%02X,%02X}", "{%02X,%02X}"),
        ROW("{%}", "{%}"),
        ROW("{%5}", "{%5}"),
        ROW("{%-}", "{%-}"),
        ROW("{%5.}", "{%5.}"),
        ROW("{%+0}", "{%+0}"),
        VROW("{%{%d}}", "{%{%d}}", 5),
        VROW("{%{%d}", "{%{%d}", 5),
        ROW("{5}", "{{%d}}", 5),
        VROW("abc{%d", "abc{%d", 5),
        ROW("100%", "100%"),
        ROW("a}b{c", "a}b{c"),
        ROW("", ""),
        ROW("port %d:3000", "port %d:{%d}", 3000),
        ROW("{%o}{%e}{%g}{%h}{%hd}{%a}{%%}{%S}{%D}{%lf}",
            "{%o}{%e}{%g}{%h}{%hd}{%a}{%%}{%S}{%D}{%lf}"),
        ROW("abcdef", "{%.3s}", "abcdef"),
        ROW("日本1語", "日本{%d}語", 1),
        ROW("x: 設定", "x: {%s}", "設定"),
    });
}

// A null text prints as empty, yet it still takes its argument and is padded to the width.
TEST(Format, NullTextPrintsNothing) {
    RunTable({
        ROW("[]", "[{%s}]", kNull),
        ROW("[   ]", "[{%3s}]", kNull),
        ROW("[] 5", "[{%s}] {%d}", kNull, 5),
    });
    // The typed front end accepts a bare nullptr as a null text.
    EXPECT_EQ(zavo_format::Format("[{%s}]", nullptr), "[]");
}

// Any width beyond kMaxWidth, even one too large for any integer type, yields exactly kMaxWidth
// characters. Together with the 4096 row, which is kept whole with the value at the right end,
// this pins kMaxWidth at 4096.
TEST(Format, WidthIsCapped) {
    EXPECT_EQ(FormatString("{%99999999999999999999d}", 1).size(), zavo_format::kMaxWidth);
    EXPECT_EQ(zavo_format::Format("{%-4097s}", "x").size(), zavo_format::kMaxWidth);
    std::string w = FormatString("{%4096d}", 1);
    EXPECT_EQ(w.size(), 4096u);
    EXPECT_EQ(w.back(), '1');
}

enum class Color : std::uint8_t { Red = 2 };

TEST(Format, TypedArgumentsTakeTheWidthOfTheirConversion) {
    // Values of any integer type are read as the conversion's type, so a 32-bit value given to
    // a 64-bit conversion (or the reverse) prints what a cast would give.
    std::uint32_t u32 = 0xFFFFFFFFu;
    std::size_t big = 0x100000005ULL;
    EXPECT_EQ(zavo_format::Format("{%lu}", u32), "4294967295");
    EXPECT_EQ(zavo_format::Format("{%d}", u32), "-1");
    // big is 0x100000005; read as the 32-bit {%d}, only the low part, 5, remains.
    EXPECT_EQ(zavo_format::Format("{%d}", big), "5");
    EXPECT_EQ(zavo_format::Format("{%llu}", -1), "18446744073709551615");
    // A scoped enum prints as its underlying value; bool prints as 1, and a char prints through
    // {%c}.
    EXPECT_EQ(zavo_format::Format("{%d}", Color::Red), "2");
    EXPECT_EQ(zavo_format::Format("{%d}{%c}", true, 'z'), "1z");
    EXPECT_EQ(zavo_format::Format("{%f}", 1.5f), "1.5");
    // Texts of every kind, including a view that is not NUL-terminated.
    std::string s = "str";
    char buf[8] = "arr";
    // The view covers only "view" of "viewxyz", so it is printed by its length and not up to a
    // NUL; {%-4s} adds nothing because the text is already four wide.
    EXPECT_EQ(zavo_format::Format("{%s}|{%s}|{%-4s}|", s, buf, std::string_view("viewxyz", 4)),
              "str|arr|view|");
    // An embedded NUL is copied through, so the result is three characters long.
    EXPECT_EQ(zavo_format::Format("{%s}", std::string("a\0b", 3)), std::string("a\0b", 3));
    // A text may be printed as a pointer.
    const char* lit = "x";
    // A char pointer given to {%p} prints as an address, the same as on the va_list path.
    EXPECT_EQ(zavo_format::Format("{%p}", lit), FormatString("{%p}", lit));
}

// A typed argument of the wrong kind for its conversion prints nothing, not even the padding its
// width asks for, and is still consumed. The second check also shows that a placeholder with no
// argument left prints nothing.
TEST(Format, TypedArgumentOfTheWrongKindPrintsNothing) {
    const zavo_format::Arg text[] = {zavo_format::MakeArg("text")};
    EXPECT_EQ(zavo_format::ExpandArgs("[{%5d}]", text, 1), "[]");
    EXPECT_EQ(zavo_format::ExpandArgs("[{%05x}][{%s}]", text, 1), "[][]") << "and none at all";
    const zavo_format::Arg number[] = {zavo_format::MakeArg(7)};
    EXPECT_EQ(zavo_format::ExpandArgs("[{%-4s}][{%3d}]", number, 1), "[][]");
}

// CheckFormat compares placeholders with argument types in order and names the first mismatch.
// Text conversions take a char pointer, std::string or nullptr, but not unsigned char*; {%p}
// refuses int. Non-placeholder text such as {%i} takes no argument, so an int given for it counts
// as extra.
TEST(Format, FormatsAreCheckedAgainstTheirArguments) {
    using zavo_format::Check;
    using zavo_format::CheckFormat;
    EXPECT_EQ(CheckFormat<>("plain {%i} {%5}"), Check::Ok);
    EXPECT_EQ((CheckFormat<int, const char*, double, void*>("{%d}{%s}{%f}{%p}")), Check::Ok);
    EXPECT_EQ(CheckFormat<int>("{%s}"), Check::WrongType);
    EXPECT_EQ(CheckFormat<const char*>("{%d}"), Check::WrongType);
    EXPECT_EQ(CheckFormat<double>("{%d}"), Check::WrongType);
    EXPECT_EQ(CheckFormat<int>("{%f}"), Check::WrongType);
    EXPECT_EQ(CheckFormat<int>("{%p}"), Check::WrongType);
    EXPECT_EQ(CheckFormat<unsigned char*>("{%s}"), Check::WrongType);
    EXPECT_EQ(CheckFormat<int>("{%d} {%d}"), Check::MissingArgument);
    EXPECT_EQ((CheckFormat<int, int>("{%d}")), Check::ExtraArgument);
    EXPECT_EQ(CheckFormat<int>("{%i}"), Check::ExtraArgument);
    EXPECT_EQ(CheckFormat<std::nullptr_t>("{%s}"), Check::Ok);
    EXPECT_EQ(CheckFormat<std::string>("{%s}"), Check::Ok);
}

// The table ends with a {0, nullptr} entry and holds UTF-16 text. The tests expect UTF-8 back, so
// 151 checks the ideographic space and 152 checks an emoji written as a surrogate pair.
const zavo_resources::StringEntry kTestStrings[] = {
    {103, u"plain"},
    {145,
     u"ZAVO3.1 を最新バージョン({%d}.{%d}.{%d} rev:#{%d})に更新しました。\n"
     u"現在のファイルバージョンは {%d}/{%d}/{%d} build:#{%d} です。"},
    {151, u"\n\u3000パラメータ({%d})：{%lu}"},
    {152, u"😀 {%s}"},
    {0, nullptr},
};

// Installs the test table before each test and sets null afterwards, so lookups return to the
// built-in table that BuiltInTable relies on.
class ResourceStrings : public testing::Test {
protected:
    void SetUp() override { platform::SetStringTableForTest(kTestStrings); }
    void TearDown() override { platform::SetStringTableForTest(nullptr); }
};

// The entry's text is itself the format: the arguments after the number fill its placeholders in
// order.
TEST_F(ResourceStrings, EntryIsTheFormat) {
    EXPECT_EQ(FormatResourceString(145, 3, 1, 1, 5, 2018, 9, 18, 1),
              "ZAVO3.1 を最新バージョン(3.1.1 rev:#5)に更新しました。\n"
              "現在のファイルバージョンは 2018/9/18 build:#1 です。");
    EXPECT_EQ(FormatResourceString(151, 2, 4096UL), "\n　パラメータ(2)：4096");
    EXPECT_EQ(FormatResourceString(152, "設定"), "😀 設定");
    EXPECT_EQ(FormatResourceString(103), "plain");
}

// An unknown number gives empty text whatever arguments follow, while LoadString tells that case
// apart by returning nullopt.
TEST_F(ResourceStrings, MissingEntryGivesEmptyText) {
    EXPECT_EQ(FormatResourceString(999, 1, 2), "");
    EXPECT_EQ(platform::LoadString(999), std::nullopt);
    EXPECT_EQ(platform::LoadString(103), std::optional<std::string>("plain"));
}

// Runs against the table built into the program: 149 is the same message MessageText produces for
// a fault, and 102 and 155 give empty text.
TEST(ResourceStringsOfTheProgram, BuiltInTable) {
    EXPECT_EQ(FormatResourceString(145, 3, 1, 1, 5, 2018, 9, 18, 1),
              "ZAVO3.1 を最新バージョン(3.1.1 rev:#5)に更新しました。\n"
              "現在のファイルバージョンは 2018/9/18 build:#1 です。");
    EXPECT_EQ(FormatResourceString(149, reinterpret_cast<void*>(0x401000), 0xC0000005u, 0u),
              "アドレス(0x401000)において、例外(C0000005:00000000)が発生しました。");
    EXPECT_EQ(FormatResourceString(151, 1, 0UL), "\n　パラメータ(1)：0");
    EXPECT_EQ(FormatResourceString(102), "");
    EXPECT_EQ(FormatResourceString(155), "");
}

// The array has seven bytes but a declared size of six, so the copy must go by the size and stop
// before the trailing 0.
const unsigned char kWithNuls[] = {'a', 0, 'b', 0, 0, 'c', 0};
const std::size_t kWithNulsSize = 6;
// BROKEN has no size pointer, which makes LoadResourceText fail for it.
const unsigned char kBroken[] = {0};
const zavo_resources::EmbeddedResource kTestResources[] = {
    {"CONFIG", "NULS", kWithNuls, &kWithNulsSize},
    {"CONFIG", "BROKEN", kBroken, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// Lookup ignores case, as "config" and "nuls" find the upper-case entry, and every byte including
// NULs is copied. On failure, or for a null handle, the output keeps its old contents.
TEST(LoadResourceText, CopiesEveryByte) {
    platform::SetResourceTableForTest(kTestResources);
    std::string out = "old";
    EXPECT_TRUE(LoadResourceText(platform::FindResource("config", "nuls"), out));
    EXPECT_EQ(out, std::string("a\0b\0\0c", 6));

    out = "old";
    EXPECT_FALSE(LoadResourceText(platform::FindResource("CONFIG", "BROKEN"), out));
    EXPECT_FALSE(LoadResourceText(nullptr, out));
    EXPECT_EQ(out, "old");
    platform::SetResourceTableForTest(nullptr);
}

}  // namespace
