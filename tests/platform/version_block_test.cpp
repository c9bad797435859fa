// The version block: what the builder writes, the query reads back; broken blocks are refused.
#include <gtest/gtest.h>

#include "platform/system/versionblock.h"

namespace {

// Builds a description with one translation and two string tables, one keyed 0411/04B0 and one
// keyed 0000/04B0, so the queries can tell a table found by its own key from the other one.
platform::VersionDescription Sample() {
    platform::VersionDescription d;
    // Each version word holds its first argument in the high 16 bits and its second in the low
    // ones: 2018 is 0x07E2 and 9 is 0x0009, so this word reads back as 0x07E20009 below.
    d.fixed.fileVersionMS = platform::MakeVersionWord(2018, 9);
    d.fixed.fileVersionLS = platform::MakeVersionWord(18, 1);
    // The extremes 65535 and 0 check that neither half spills into the other when packed and read
    // back.
    d.fixed.productVersionMS = platform::MakeVersionWord(65535, 0);
    d.fixed.productVersionLS = platform::MakeVersionWord(1, 65535);
    d.translations.push_back({0x0411, 0x04B0});
    // The empty text checks that a value of length zero is still found and comes back as empty.
    d.tables.push_back({0x0411, 0x04B0, {{u"ProductName", u"製品"}, {u"Empty", u""}}});
    d.tables.push_back({0x0000, 0x04B0, {{u"ProductName", u"neutral"}}});
    return d;
}

TEST(VersionBlock, QueriesReadBackWhatWasBuilt) {
    const std::vector<unsigned char> block = platform::BuildVersionBlock(Sample());
    ASSERT_FALSE(block.empty());

    platform::VersionValue v;
    // A lone backslash asks for the fixed part of the block rather than for a string.
    ASSERT_TRUE(platform::VerQueryValue(block, u"\\", v));
    EXPECT_EQ(v.fixed.fileVersionMS, 0x07E20009u);
    EXPECT_EQ(v.fixed.fileVersionLS, 0x00120001u);
    EXPECT_EQ(v.fixed.productVersionMS, 0xFFFF0000u);
    EXPECT_EQ(v.fixed.productVersionLS, 0x0001FFFFu);

    struct Case {
        std::u16string path;
        bool found;
        std::u16string text;
    };
    // Table keys and value names match without regard to case, and forward slashes work as
    // separators. A key must be eight hex digits naming a table that is present. A wrong language,
    // a wrong code page, a short key, a non-hex digit, an unknown value name or an unknown
    // top-level name all miss.
    const Case cases[] = {
        {u"\\StringFileInfo\\041104b0\\ProductName", true, u"製品"},
        {u"\\StringFileInfo\\041104B0\\productname", true, u"製品"},
        {u"/StringFileInfo/041104b0/ProductName", true, u"製品"},
        {u"\\StringFileInfo\\000004b0\\ProductName", true, u"neutral"},
        {u"\\StringFileInfo\\041104b0\\Empty", true, u""},
        {u"\\StringFileInfo\\041104b0\\Missing", false, u""},
        {u"\\StringFileInfo\\040904b0\\ProductName", false, u""},
        {u"\\StringFileInfo\\041104e4\\ProductName", false, u""},
        {u"\\StringFileInfo\\0411\\ProductName", false, u""},
        {u"\\StringFileInfo\\041104bg\\ProductName", false, u""},
        {u"\\Other\\041104b0\\ProductName", false, u""},
    };
    for (const Case& c : cases) {
        platform::VersionValue out;
        // Presetting the text shows that a failed query leaves the output's text untouched and
        // that a found one overwrites it.
        out.text = u"unchanged";
        EXPECT_EQ(platform::VerQueryValue(block, c.path, out), c.found);
        EXPECT_EQ(out.text, c.found ? c.text : u"unchanged");
    }

    platform::VersionValue t;
    // The list comes from the description's translations and not from its tables: two tables were
    // built but only one translation, so the size is 1.
    ASSERT_TRUE(platform::VerQueryValue(block, u"\\VarFileInfo\\Translation", t));
    ASSERT_EQ(t.translations.size(), 1u);
    EXPECT_EQ(t.translations[0].language, 0x0411);
    EXPECT_EQ(t.translations[0].codePage, 0x04B0);
}

TEST(VersionBlock, BrokenBlocksAreRefused) {
    const std::vector<unsigned char> block = platform::BuildVersionBlock(Sample());
    platform::VersionValue v;
    // Every cut is refused, and no read runs past the bytes given.
    for (std::size_t n = 0; n < block.size(); ++n) {
        // Every prefix from zero bytes up to one byte short of the whole block is tried, both for
        // a string and for the fixed part.
        const std::vector<unsigned char> cut(block.begin(), block.begin() + n);
        EXPECT_FALSE(platform::VerQueryValue(cut, u"\\StringFileInfo\\000004b0\\ProductName", v))
            << n;
        EXPECT_FALSE(platform::VerQueryValue(cut, u"\\", v)) << n;
    }
    std::vector<unsigned char> bad = block;
    // Only the first byte is changed, and every size in the block still fits, yet the block must
    // be refused.
    bad[0] = 'X';
    EXPECT_FALSE(platform::VerQueryValue(bad, u"\\", v));
    // A declared size beyond the bytes.
    bad = block;
    bad[4] = 0xFF;
    bad[5] = 0xFF;
    EXPECT_FALSE(platform::VerQueryValue(bad, u"\\", v));
    // A string length beyond the block.
    bad = block;
    // The offsets sum to 50 and follow the builder's layout of the leading headers; a change to
    // that layout moves the first name's length and must be carried over here.
    const std::size_t firstName = 4 + 4 + 28 + 2 + 4 + 2 + 6;
    bad[firstName] = 0xFF;
    bad[firstName + 1] = 0x7F;
    EXPECT_FALSE(platform::VerQueryValue(bad, u"\\StringFileInfo\\000004b0\\ProductName", v));
}

TEST(VersionBlock, OverlongTextsCannotBeBuilt) {
    platform::VersionDescription d;
    // A single text of 70000 code units: the builder answers with an empty block instead of a
    // partial one, which is why the other tests assert that a built block is not empty.
    d.tables.push_back({0, 0x04B0, {{u"Name", std::u16string(70000, u'x')}}});
    EXPECT_TRUE(platform::BuildVersionBlock(d).empty());
}

TEST(VersionBlock, ProgramResourceHoldsTheProgramsNumbers) {
    using namespace platform::version_resource;
    // The block is the test program's own version resource, found, loaded and locked, then viewed
    // over Size(res) bytes without a copy.
    platform::HRSRC res = Find();
    ASSERT_NE(res, nullptr);
    const unsigned char* bytes = Lock(Load(res));
    ASSERT_NE(bytes, nullptr);
    const std::span<const unsigned char> block(bytes, Size(res));
    platform::VersionValue v;
    ASSERT_TRUE(platform::VerQueryValue(block, u"\\", v));
    EXPECT_EQ(v.fixed.productVersionMS, platform::MakeVersionWord(3, 1));
    EXPECT_EQ(v.fixed.productVersionLS, platform::MakeVersionWord(1, 5));
    EXPECT_EQ(v.fixed.fileVersionMS, platform::MakeVersionWord(2018, 9));
    EXPECT_EQ(v.fixed.fileVersionLS, platform::MakeVersionWord(18, 1));
    EXPECT_EQ(v.fixed.fileType, platform::kVersionTypeApplication);
    EXPECT_EQ(v.fixed.fileFlags, 0u);

    const std::pair<const char16_t*, const char16_t*> values[] = {
        {u"CompanyName", u"KORVEL INC."},
        {u"FileDescription", u"ZAVO3.1"},
        {u"FileVersion", u"2018.9.18.1"},
        {u"InternalName", u"ZAVO3.1.exe"},
        {u"OriginalFilename", u"ZAVO3.1.exe"},
        {u"ProductName", u"KORVEL 会場音声中継システム - ZAVO3.1"},
        {u"ProductVersion", u"3.1.1.5"},
    };
    for (const auto& [name, text] : values) {
        platform::VersionValue s;
        ASSERT_TRUE(platform::VerQueryValue(
            block, std::u16string(u"\\StringFileInfo\\041104b0\\") + name, s));
        EXPECT_EQ(s.text, text);
    }
    platform::VersionValue copyright;
    ASSERT_TRUE(
        platform::VerQueryValue(block, u"\\StringFileInfo\\041104b0\\LegalCopyright", copyright));
    EXPECT_NE(copyright.text.find(u"KORVEL INC."), std::u16string::npos);
    platform::VersionValue neutral;
    // Unlike Sample, the program's resource has no table under the 000004b0 key, so this query
    // misses.
    EXPECT_FALSE(
        platform::VerQueryValue(block, u"\\StringFileInfo\\000004b0\\ProductName", neutral));
}

}  // namespace
