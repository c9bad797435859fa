// The command-line grammar, its wide form and the joining of a program's argument vector.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/Arguments.h"

namespace {

using Options = std::map<std::string, std::string, std::less<>>;
using Words = std::vector<std::string>;

// One row of the grammar table: a command line, the option map it must give, and the words that
// are not options, in the order they appear.
struct Case {
    std::string line;
    Options options;
    Words words;
};

// Blanks of any kind separate tokens. A token holding '=' is an option keyed by the text before
// its first '=', even without dashes ("name=value", "=x"). A token starting with '-' is an option
// with an empty value, and any other token is a word. Quotes group blanks, and a closing quote
// ends the token, so "\"a b\"word" gives two words. An unclosed quote runs to the end, a later
// option replaces an earlier one, and a NUL ends the line.
TEST(Arguments, GrammarTable) {
    const Case cases[] = {
        {"", {}, {}},
        {" \t\r\n ", {}, {}},
        {"--restart --silent", {{"--restart", ""}, {"--silent", ""}}, {}},
        {"  --debug  ", {{"--debug", ""}}, {}},
        {"--name=a=b", {{"--name", "a=b"}}, {}},
        {"--name=", {{"--name", ""}}, {}},
        {"--name= next", {{"--name", ""}}, {"next"}},
        {"--name=\"a b\"", {{"--name", "a b"}}, {}},
        {"--name=\"a b\"tail", {{"--name", "a b"}}, {"tail"}},
        {"--name=\"open value", {{"--name", "open value"}}, {}},
        {"--name=\"\"", {{"--name", ""}}, {}},
        {"\"--x y\"", {{"--x y", ""}}, {}},
        {"\"--x y\"=1", {{"--x y", "1"}}, {}},
        {"\"--x\"\"--y\"", {{"--x", ""}, {"--y", ""}}, {}},
        {"\"a b\"word", {}, {"a b", "word"}},
        {"\"\"", {}, {""}},
        {"\"unclosed token", {}, {"unclosed token"}},
        {"name=value", {{"name", "value"}}, {}},
        {"=x", {{"", "x"}}, {}},
        {"=", {{"", ""}}, {}},
        {"-x --x", {{"-x", ""}, {"--x", ""}}, {}},
        {"--Debug", {{"--Debug", ""}}, {}},
        {"--a=1 --a", {{"--a", ""}}, {}},
        {"--a --a=2", {{"--a", "2"}}, {}},
        {"file.txt --debug other", {{"--debug", ""}}, {"file.txt", "other"}},
        {"a\"b c", {}, {"a\"b", "c"}},
        {"C:\\dir\\x", {}, {"C:\\dir\\x"}},
        {"-", {{"-", ""}}, {}},
        {"--dir=\xE6\x97\xA5\xE6\x9C\xAC --x",
         {{"--dir", "\xE6\x97\xA5\xE6\x9C\xAC"}, {"--x", ""}},
         {}},
        {"\"\xE3\x83\x95\xE3\x82\xA9 \xE3\x83\xAB\" \xE8\xAA\x9E",
         {},
         {"\xE3\x83\x95\xE3\x82\xA9 \xE3\x83\xAB", "\xE8\xAA\x9E"}},
        {std::string("--a\0--b", 7), {{"--a", ""}}, {}},
    };
    // Each row gets a fresh Arguments because Parse adds to what earlier calls stored. Parse
    // returns true for every row, unclosed quotes included.
    for (const Case& c : cases) {
        Arguments a;
        EXPECT_TRUE(a.Parse(std::string_view(c.line)));
        EXPECT_EQ(a.options, c.options) << c.line;
        EXPECT_EQ(a.words, c.words) << c.line;
    }
}

// Two Parse calls accumulate: words are appended and options are merged, with the later value of
// "--restart" winning. Get returns nullptr for an absent key, "" for a flag with no value, never
// finds a word, and matches keys with case.
TEST(Arguments, CallsAddUpAndGetTellsPresence) {
    Arguments a;
    a.Parse(std::string_view("--restart word"));
    a.Parse(std::string_view("--silent=1 --restart=2 other"));
    ASSERT_NE(a.Get("--restart"), nullptr);
    EXPECT_STREQ(a.Get("--restart"), "2");
    EXPECT_STREQ(a.Get("--silent"), "1");
    EXPECT_EQ(a.Get("--debug"), nullptr);
    EXPECT_EQ(a.Get("word"), nullptr);
    EXPECT_EQ(a.words, (Words{"word", "other"}));

    Arguments b;
    b.Parse(std::string_view("--debug"));
    ASSERT_NE(b.Get("--debug"), nullptr);
    EXPECT_STREQ(b.Get("--debug"), "");
    EXPECT_EQ(b.Get("--DEBUG"), nullptr);
}

// The UTF-16 overload converts to UTF-8 before parsing, so quotes and blanks in the wide line
// behave exactly as in the narrow grammar.
TEST(Arguments, WideFormConvertsWholeCharacters) {
    struct WideCase {
        std::u16string line;
        Options options;
        Words words;
    };
    const WideCase cases[] = {
        {u"--restart --silent", {{"--restart", ""}, {"--silent", ""}}, {}},
        {u"--dir=\"C:\\ユーザー\\音声 フォルダ\" 会場",
         {{"--dir", "C:\\ユーザー\\音声 フォルダ"}},
         {"会場"}},
        // A character outside the basic plane is one four-byte sequence.
        {u"--emoji=\U0001F600 \U00020B9F", {{"--emoji", "\xF0\x9F\x98\x80"}}, {"\xF0\xA0\xAE\x9F"}},
        // Lone surrogates cannot be UTF-8 and become U+FFFD.
        {std::u16string(u"--a=x") + char16_t(0xD800) + u" " + char16_t(0xDC00),
         {{"--a", "x\xEF\xBF\xBD"}},
         {"\xEF\xBF\xBD"}},
    };
    for (const WideCase& c : cases) {
        Arguments a;
        EXPECT_TRUE(a.Parse(std::u16string_view(c.line)));
        EXPECT_EQ(a.options, c.options);
        EXPECT_EQ(a.words, c.words);
    }
}

// JoinArgv skips argv[0] and quotes only what holds a blank or tab. It quotes the value after '='
// ("--dir=\"...\""), the key when the blank is before '=' ("\"--x y\"=1"), or the whole word. An
// empty argument becomes "\"\"" so it parses back as an empty word.
TEST(Arguments, JoinedArgumentVectorsParseBackToTheSameArguments) {
    const std::vector<const char*> argv = {
        "/opt/ZAVO3.1/ZAVO3.1.exe",
        "--restart",
        "--silent",
        "--dir=/home/user/音声 フォルダ/x",
        "/tmp/a folder/file.txt",
        "--x y=1",
        "--tab=a\tb",
        "",
        "--empty=",
        "=v",
        "--eq=a=b c",
        "plain",
    };
    const std::string line = Arguments::JoinArgv(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(line,
              "--restart --silent --dir=\"/home/user/音声 フォルダ/x\" "
              "\"/tmp/a folder/file.txt\" \"--x y\"=1 --tab=\"a\tb\" \"\" --empty= =v "
              "--eq=\"a=b c\" plain");
    Arguments a;
    a.Parse(std::string_view(line));
    EXPECT_EQ(a.options, (Options{{"--restart", ""},
                                  {"--silent", ""},
                                  {"--dir", "/home/user/音声 フォルダ/x"},
                                  {"--x y", "1"},
                                  {"--tab", "a\tb"},
                                  {"--empty", ""},
                                  {"", "v"},
                                  {"--eq", "a=b c"}}));
    EXPECT_EQ(a.words, (Words{"/tmp/a folder/file.txt", "", "plain"}));

    // argc bounds how many entries are read: with 1 only the program path is seen, giving an empty
    // line.
    const char* simple[] = {"prog", "--restart", "--silent"};
    EXPECT_EQ(Arguments::JoinArgv(3, simple), "--restart --silent");
    EXPECT_EQ(Arguments::JoinArgv(1, simple), "");
    const char* spaced[] = {"prog", "--dir=/a b"};
    EXPECT_EQ(Arguments::JoinArgv(2, spaced), "--dir=\"/a b\"");
}

}  // namespace
