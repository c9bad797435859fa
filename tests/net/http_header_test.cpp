/*
 * Tests how `HttpHeader::Parse` turns header text into the `values` map. A table of cases fixes
 * the rules. The start line splits at its first two spaces into `$1`, `$2` and `$3`, and the third
 * part keeps any later spaces. Lines end at a line feed, and a carriage return alone does not end
 * one. A field splits at its first colon, and a line starting with a tab or space appends to the
 * previous field. Trailing tabs and spaces are removed. Further tests check length handling,
 * replacement of earlier content, key order, copying, `Find` and empty keys.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/HttpHeader.h"

namespace {

using Fields = std::map<std::string, std::string>;

// One table row: the text to parse and the exact map expected afterwards.
struct ParseCase {
    const char* name;
    std::string text;
    Fields expected;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class HeaderParse : public ::testing::TestWithParam<ParseCase> {};

// `Parse` must return true for every row, including the empty text and lines without a colon.
TEST_P(HeaderParse, GivesTheExpectedMap) {
    const ParseCase& c = GetParam();
    HttpHeader h;
    EXPECT_TRUE(h.Parse(c.text.data(), static_cast<int>(c.text.size())));
    EXPECT_EQ(h.values, c.expected);
}

// Rows show edge cases by example. "GET  HTTP/1.0" has two spaces, giving an empty `$2`. " w: z"
// after a field with an empty name becomes a new field named " w". Parsing goes on past a blank
// line.
const ParseCase kParseCases[] = {
    {"Response",
     "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n",
     {{"$1", "HTTP/1.0"}, {"$2", "200"}, {"$3", "OK"}, {"Content-Type", "text/plain"}}},
    {"ReasonOfTwoWordsStaysWhole",
     "HTTP/1.1 404 Not Found\r\n",
     {{"$1", "HTTP/1.1"}, {"$2", "404"}, {"$3", "Not Found"}}},
    {"OneSpaceGivesEmptyThirdPart",
     "HTTP/1.0 200\r\n",
     {{"$1", "HTTP/1.0"}, {"$2", "200"}, {"$3", ""}}},
    {"TwoSpacesGiveEmptyMiddle",
     "GET  HTTP/1.0\r\n",
     {{"$1", "GET"}, {"$2", ""}, {"$3", "HTTP/1.0"}}},
    {"NoSpaceAtAll", "HELLO\r\n", {{"$1", "HELLO"}, {"$2", ""}, {"$3", ""}}},
    {"EmptyStartLineStillStored", "\r\nA: b\r\n", {{"$1", ""}, {"$2", ""}, {"$3", ""}, {"A", "b"}}},
    {"ThirdPartKeepsInnerSpaces",
     "SIP/2.0 200 OK  really  fine \r\n",
     {{"$1", "SIP/2.0"}, {"$2", "200"}, {"$3", "OK  really  fine"}}},
    {"DuplicateKeepsLast",
     "X 1 2\r\nA: first\r\nA: second\r\n",
     {{"$1", "X"}, {"$2", "1"}, {"$3", "2"}, {"A", "second"}}},
    {"ValueSpacingIgnored",
     "X 1 2\r\nA:v\r\nB:    v   \r\n",
     {{"$1", "X"}, {"$2", "1"}, {"$3", "2"}, {"A", "v"}, {"B", "v"}}},
    {"SpaceBeforeColonStaysInName",
     "X 1 2\r\nHost : h\r\n",
     {{"$1", "X"}, {"$2", "1"}, {"$3", "2"}, {"Host ", "h"}}},
    {"OnlyFirstColonSplits",
     "X 1 2\r\nHost: example:8080\r\n",
     {{"$1", "X"}, {"$2", "1"}, {"$3", "2"}, {"Host", "example:8080"}}},
    {"LineWithoutColonIsEmptyField",
     "X 1 2\r\nlonely\r\n",
     {{"$1", "X"}, {"$2", "1"}, {"$3", "2"}, {"lonely", ""}}},
    {"TabContinuesWithoutSeparator",
     "X 1 2\r\nA: one\r\n\ttwo\r\n   three\r\n",
     {{"$1", "X"}, {"$2", "1"}, {"$3", "2"}, {"A", "onetwothree"}}},
    {"SpaceLineBeforeAnyFieldIsAField",
     "X 1 2\r\n  B: x\r\n",
     {{"$1", "X"}, {"$2", "1"}, {"$3", "2"}, {"  B", "x"}}},
    {"ContinuationAfterEmptyNameIsAField",
     "X 1 2\r\n: v\r\n w: z\r\n",
     {{"$1", "X"}, {"$2", "1"}, {"$3", "2"}, {"", "v"}, {" w", "z"}}},
    {"CaseMatters",
     "X 1 2\r\nHost: a\r\nhost: b\r\n",
     {{"$1", "X"}, {"$2", "1"}, {"$3", "2"}, {"Host", "a"}, {"host", "b"}}},
    {"CarriageReturnsAloneDoNotSplit",
     "X 1 2\rA: b\rC: d",
     {{"$1", "X"}, {"$2", "1"}, {"$3", "2\rA: b\rC: d"}}},
    {"BareLineFeedsSplit",
     "X 1 2\nA: b\nC: d",
     {{"$1", "X"}, {"$2", "1"}, {"$3", "2"}, {"A", "b"}, {"C", "d"}}},
    {"ParseDoesNotStopAtBlankLine",
     "X 1 2\r\n\r\nBody: yes\r\n",
     {{"$1", "X"}, {"$2", "1"}, {"$3", "2"}, {"Body", "yes"}}},
    {"EmptyTextGivesEmptyMap", "", {}},
    {"TrailingTabsAndSpacesRemoved",
     "X 1 2 \t\r\nA: b \t \r\n",
     {{"$1", "X"}, {"$2", "1"}, {"$3", "2"}, {"A", "b"}}},
};

// Each row's `name` becomes the test name.
INSTANTIATE_TEST_SUITE_P(Table, HeaderParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A length of 22 covers "HTTP/1.0 200 OK\r\n" (17 bytes) plus "A: b\r" (5 bytes). The "A" line is
// still stored without its line feed, and "C" is never reached. A length of -1 reads to the
// terminating NUL.
TEST(HttpHeader, LengthIsHonouredAndNegativeMeansTerminated) {
    HttpHeader h;
    const char text[] = "HTTP/1.0 200 OK\r\nA: b\r\nC: d\r\n";
    h.Parse(text, 22);  // up to "A: b"
    EXPECT_EQ(h.values.count("A"), 1u);
    EXPECT_EQ(h.values.count("C"), 0u);
    h.Parse(text, -1);
    EXPECT_EQ(h.values["C"], "d");
}

// `Parse` empties the map first, so "Old" is gone. Reading through `operator[]` inserts a missing
// key with an empty value, which is why the size becomes 1 after the lookup.
TEST(HttpHeader, ParseReplacesEarlierContent) {
    HttpHeader h;
    h["Old"] = "x";
    h.Parse("HTTP/1.0 500 Oops\r\nNew: y\r\n", -1);
    EXPECT_EQ(h.values.count("Old"), 0u);
    EXPECT_EQ(h.values["$2"], "500");
    h.Parse("", 0);
    EXPECT_TRUE(h.values.empty());
    EXPECT_EQ(h["$2"], "");  // reading inserts an empty value
    EXPECT_EQ(h.values.size(), 1u);
}

// `Keys` orders by byte value: '$' sorts before uppercase letters, and those before lowercase, so
// "b" comes last.
TEST(HttpHeader, KeysListStartLinePartsFirstInByteOrder) {
    HttpHeader h;
    h.Parse("HTTP/1.0 200 OK\r\nb: 1\r\nA: 2\r\nZ: 3\r\n", -1);
    const auto& keys = h.Keys();
    std::vector<std::string> names(keys.begin(), keys.end());
    EXPECT_EQ(names, (std::vector<std::string>{"$1", "$2", "$3", "A", "Z", "b"}));
}

// Copy assignment and the copy constructor take `values` only and leave `keys` empty, even when
// the source had already built its keys.
TEST(HttpHeader, CopyAssignmentCopiesValuesButNotKeys) {
    HttpHeader a;
    a.Parse("SIP/2.0 200 OK\r\nCia: 7\r\n", -1);
    a.Keys();
    HttpHeader b;
    b.Keys();
    b = a;
    EXPECT_EQ(b.values, a.values);
    EXPECT_TRUE(b.keys.empty());
    HttpHeader c(a);
    EXPECT_EQ(c.values, a.values);
    EXPECT_TRUE(c.keys.empty());
}

// Unlike `operator[]`, `Find` returns a pointer to the value or null, and it never adds the
// missing name to `values`.
TEST(HttpHeader, FindNeverInserts) {
    HttpHeader h;
    h.Parse("GET / HTTP/1.1\r\nSec-WebSocket-Key: k\r\n", -1);
    ASSERT_NE(h.Find("Sec-WebSocket-Key"), nullptr);
    EXPECT_EQ(*h.Find("Sec-WebSocket-Key"), "k");
    EXPECT_EQ(h.Find("Sec-WebSocket-Protocol"), nullptr);
    EXPECT_EQ(h.values.count("Sec-WebSocket-Protocol"), 0u);
}

// The empty string is a usable key through `operator[]`, matching the empty field name that
// `Parse` can produce.
TEST(HttpHeader, EmptyNameIsAValidKey) {
    HttpHeader h;
    h[""] = "v";
    EXPECT_EQ(h.values.at(""), "v");
}

}  // namespace
