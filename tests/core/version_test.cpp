// The version record: from the program's own resource, from built blocks, and each failing step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Version.h"
#include "log_capture.h"
#include "platform/system/resource.h"
#include "platform/system/versionblock.h"

namespace {

// Builds a description with fixed version words only; each MakeVersionWord pair reads back as high
// then low, so the file words give fileVersion {2020, 12, 31, 7} and the product words give
// {65535, 65535, 0, 65535}.
platform::VersionDescription Description(std::vector<platform::VersionStringTable> tables) {
    platform::VersionDescription d;
    d.fixed.fileVersionMS = platform::MakeVersionWord(2020, 12);
    d.fixed.fileVersionLS = platform::MakeVersionWord(31, 7);
    d.fixed.productVersionMS = platform::MakeVersionWord(65535, 65535);
    d.fixed.productVersionLS = platform::MakeVersionWord(0, 65535);
    d.tables = std::move(tables);
    return d;
}

// Puts one version row into the resource table for the life of the object.
class VersionTable {
public:
    // Row 0 is the version resource and row 1 is the all-null row that ends the table; rows_ is
    // handed over by address, so the table stays valid only while this object lives.
    VersionTable(const unsigned char* data, const std::size_t* size) {
        rows_[0] = {platform::kVersionResourceType, platform::kVersionResourceName, data, size};
        rows_[1] = {nullptr, nullptr, nullptr, nullptr};
        platform::SetResourceTableForTest(rows_);
    }
    // The row stores a pointer to size_, not its value, so the byte count assigned in the body
    // after delegation is the one the lookup reads.
    explicit VersionTable(const std::vector<unsigned char>& block)
        : VersionTable(block.data(), &size_) {
        size_ = block.size();
    }
    ~VersionTable() { platform::SetResourceTableForTest(nullptr); }

private:
    std::size_t size_ = 0;
    zavo_resources::EmbeddedResource rows_[2];
};

TEST(Version, ProgramResourceGivesItsNumbersAndTexts) {
    Version v;
    // No test table is set here, so the lookup reads the resource built into the program itself.
    ASSERT_TRUE(v.LoadFromResource());
    EXPECT_EQ(std::vector<int>(v.productVersion, v.productVersion + 4),
              (std::vector<int>{3, 1, 1, 5}));
    EXPECT_EQ(std::vector<int>(v.fileVersion, v.fileVersion + 4),
              (std::vector<int>{2018, 9, 18, 1}));
    EXPECT_EQ(v.productName, "KORVEL 会場音声中継システム - ZAVO3.1");
    EXPECT_EQ(v.companyName, "KORVEL INC.");
    EXPECT_NE(v.legalCopyright.find("KORVEL INC."), std::string::npos);
}

TEST(Version, BuiltBlocks) {
    // Japanese only: each value is found on the second query.
    {
        // Language 0x0411 with code page 0x04B0 shows up in the log as the key 041104b0 and as the
        // decimal language 1041.
        const auto block = platform::BuildVersionBlock(Description(
            {{0x0411,
              0x04B0,
              {{u"ProductName", u"製品"}, {u"CompanyName", u"会社"}, {u"LegalCopyright", u"©"}}}}));
        VersionTable table(block);
        // With TRACE the log gets the size line and one line per value found, and DEBUG adds the
        // product and file version lines, which makes six lines here.
        LogCapture log(LOG_TRACE | LOG_DEBUG);
        Version v;
        ASSERT_TRUE(v.LoadFromResource());
        EXPECT_EQ(std::vector<int>(v.productVersion, v.productVersion + 4),
                  (std::vector<int>{65535, 65535, 0, 65535}));
        EXPECT_EQ(std::vector<int>(v.fileVersion, v.fileVersion + 4),
                  (std::vector<int>{2020, 12, 31, 7}));
        EXPECT_EQ(v.productName, "製品");
        EXPECT_EQ(v.companyName, "会社");
        EXPECT_EQ(v.legalCopyright, "©");
        EXPECT_EQ(log.Lines(),
                  (std::vector<std::string>{
                      "バージョン情報(VS_VERSION_INFO):" + std::to_string(block.size()) + "バイト",
                      "製品バージョン:65535.65535.0 rev:#65535",
                      "ファイルバージョン:2020/12/31 #7",
                      "バージョン情報(1041):\\StringFileInfo\\041104b0\\ProductName=製品",
                      "バージョン情報(1041):\\StringFileInfo\\041104b0\\CompanyName=会社",
                      "バージョン情報(1041):\\StringFileInfo\\041104b0\\LegalCopyright=©",
                  }));
    }
    // Neutral block: found on the first query; a missing value stays empty and the load succeeds.
    {
        const auto block = platform::BuildVersionBlock(
            Description({{0x0000, 0x04B0, {{u"ProductName", u"neutral"}, {u"CompanyName", u"c"}}},
                         {0x0411, 0x04B0, {{u"ProductName", u"japanese"}}}}));
        // The neutral table comes first, so its values win and the Japanese ProductName is never
        // read.
        VersionTable table(block);
        LogCapture log(LOG_TRACE);
        Version v;
        // LegalCopyright is in neither table, so the empty value set here must survive a
        // successful load.
        v.legalCopyright = "";
        ASSERT_TRUE(v.LoadFromResource());
        EXPECT_EQ(v.productName, "neutral");
        EXPECT_EQ(v.companyName, "c");
        EXPECT_EQ(v.legalCopyright, "");
        const auto lines = log.Lines();
        // Three trace lines: the size line, ProductName and CompanyName, with no line for the
        // missing LegalCopyright.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1], "バージョン情報(0):\\StringFileInfo\\000004b0\\ProductName=neutral");
    }
}

TEST(Version, QueryValueLeavesOutUnchangedWhenAbsent) {
    const auto block = platform::BuildVersionBlock(
        Description({{0x0409, 0x04B0, {{u"ProductName", u"english"}}}}));
    std::string out = "before";
    // Only a 0x0409 table exists, so a query under language 0 finds nothing and must leave out as
    // it was.
    EXPECT_FALSE(Version::QueryValue(out, block, "ProductName", 0));
    EXPECT_EQ(out, "before");
    EXPECT_TRUE(Version::QueryValue(out, block, "ProductName", 0x0409));
    EXPECT_EQ(out, "english");
    // An empty block fails the query without reading any bytes.
    EXPECT_FALSE(Version::QueryValue(out, std::span<const unsigned char>(), "ProductName", 0));
}

TEST(Version, DumpsFollowTraceLinesOnlyWhenDumpsAreEnabled) {
    const auto block =
        platform::BuildVersionBlock(Description({{0x0411, 0x04B0, {{u"ProductName", u"p"}}}}));
    VersionTable table(block);
    std::size_t traceOnly = 0, withDumps = 0;
    {
        LogCapture log(LOG_TRACE);
        Version v;
        ASSERT_TRUE(v.LoadFromResource());
        traceOnly = log.Lines().size();
    }
    {
        LogCapture log(LOG_TRACE | LOG_DUMP);
        Version v;
        ASSERT_TRUE(v.LoadFromResource());
        withDumps = log.Lines().size();
    }
    // Two trace lines: the block size and the one ProductName value.
    EXPECT_EQ(traceOnly, 2u);
    // The block's rows plus its header and rules, and one row for the two-byte value.
    EXPECT_GT(withDumps, traceOnly + (block.size() + 15) / 16 + 1);
}

TEST(Version, EachFailingStepWritesItsErrorLine) {
    const unsigned char garbage[] = {'n', 'o', 't', ' ', 'a', ' ', 'b', 'l', 'o', 'c', 'k', 0};
    // The trailing zero is left out of the count, which gives eleven bytes of text that do not
    // parse as a version block.
    const std::size_t garbageSize = sizeof garbage - 1;
    struct Case {
        const unsigned char* data;
        const std::size_t* size;
        bool present;
        std::string line;
    };
    // Each case breaks exactly one step: no row fails the lookup, a null size fails loading, null
    // data fails locking, and unparsable bytes fail at the root entry.
    const Case cases[] = {
        {nullptr, nullptr, false, "バージョン情報リソースの取得(FindResouce)に失敗しました。"},
        {garbage, nullptr, true, "バージョン情報リソースの読み込み(LoadResource)に失敗しました。"},
        {nullptr, &garbageSize, true, "バージョン情報リソースの配置(LockResource)に失敗しました。"},
        {garbage, &garbageSize, true, "バージョン情報のルートエントリ取得に失敗しました。"},
    };
    for (const Case& c : cases) {
        zavo_resources::EmbeddedResource rows[2] = {
            {platform::kVersionResourceType, platform::kVersionResourceName, c.data, c.size},
            {nullptr, nullptr, nullptr, nullptr}};
        // When the resource is absent, the table starts at the terminator row, so the lookup finds
        // nothing.
        platform::SetResourceTableForTest(c.present ? rows : rows + 1);
        LogCapture log(LOG_ERROR);
        Version v;
        EXPECT_FALSE(v.LoadFromResource());
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
        // A failed load leaves the numbers and texts at their defaults.
        EXPECT_EQ(v.productVersion[0], 0);
        EXPECT_EQ(v.productName, "");
        platform::SetResourceTableForTest(nullptr);
    }
}

TEST(Version, ErrorLinesCarryTheirSourceLines) {
    zavo_resources::EmbeddedResource none[1] = {{nullptr, nullptr, nullptr, nullptr}};
    // With a table that holds only the terminator, the load fails at its first step and writes one
    // error line.
    platform::SetResourceTableForTest(none);
    TempDir tmp;
    {
        Logger log;
        log.Start(0x00020000, LOG_ERROR, (tmp.path() + "/t.log").c_str(), 0);
        Version v;
        EXPECT_FALSE(v.LoadFromResource());
        // Stop runs before the file is read back, and the expected text includes a source
        // file-and-line tag in parentheses.
        log.Stop();
    }
    platform::SetResourceTableForTest(nullptr);
    std::string content;
    ASSERT_TRUE(platform::fs::ReadFile(tmp.path() + "/t.log", content));
    EXPECT_NE(content.find("Version.cpp(115) "), std::string::npos) << content;
}

}  // namespace
