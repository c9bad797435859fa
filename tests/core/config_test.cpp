// The settings store: the line grammar, layered loads, number conversion and the log lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "log_capture.h"
#include "platform/files/fs.h"
#include "platform/process/module.h"
#include "platform/system/resource.h"

namespace {

using namespace std::string_literals;

// Makes the non-public line counter, program folder and stored map reachable so the tests can
// check them directly.
class TestConfig : public Config {
public:
    using Config::lineCount;
    using Config::moduleDir;
    using Config::values;
};

// The folder the table expects in place of a value's leading "./" or ".\\".
std::string Dir() { return platform::ModuleDirectory(); }

struct ParseCase {
    std::string line;
    bool result;
    std::optional<std::pair<std::string, std::string>> stored;  // none: nothing stored
};

// Blanks around key, colon and value are trimmed, a final CR is dropped, and control bytes in a
// key are removed. A bare value ends at a blank, '#', "//", NUL or the first non-ASCII byte, so a
// URL keeps only "https:". A quoted value keeps everything up to its closing quote, NULs included.
// An unclosed quote runs on but stops at a non-ASCII byte or CR, and its trailing blanks are
// trimmed. Lines starting with '#' or "//" and blank lines are accepted and store nothing. A
// missing colon, a lone "/x", a leading byte order mark or a NUL fails.
TEST(ConfigParse, GrammarTable) {
    const std::string dir = Dir();
    const ParseCase cases[] = {
        // spacing around the colon and the value
        {"key:value", true, {{"key", "value"}}},
        {"key : value", true, {{"key", "value"}}},
        {"key:\tvalue", true, {{"key", "value"}}},
        {"  key: value  ", true, {{"key", "value"}}},
        {"\tkey\t:\tvalue\r", true, {{"key", "value"}}},
        {"a b : c", true, {{"a b", "c"}}},
        {": v", true, {{"", "v"}}},
        {"k#: v", true, {{"k#", "v"}}},
        {"k\x01\x1f: v", true, {{"k", "v"}}},
        // comments after a bare value; bare values stop at blanks and non-ASCII bytes
        {"key: value # note", true, {{"key", "value"}}},
        {"key: value// note", true, {{"key", "value"}}},
        {"key: v#x", true, {{"key", "v"}}},
        {"key: a/b", true, {{"key", "a/b"}}},
        {"key: a:b", true, {{"key", "a:b"}}},
        {"key: value tail", true, {{"key", "value"}}},
        {"key: v\x7f", true, {{"key", "v\x7f"}}},
        {"key: ab\xE6\x97\xA5", true, {{"key", "ab"}}},
        {"key: \xE6\x97\xA5", true, {{"key", ""}}},
        {"key: #note", true, {{"key", ""}}},
        {"key: //note", true, {{"key", ""}}},
        {"key:", true, {{"key", ""}}},
        {"key:   ", true, {{"key", ""}}},
        {"url: https://host/x", true, {{"url", "https:"}}},
        // quoted values
        {"url: \"https://host/x\"", true, {{"url", "https://host/x"}}},
        {"k: 'a # b // c'", true, {{"k", "a # b // c"}}},
        {"k: \"it's\"", true, {{"k", "it's"}}},
        {"k: 'say \"hi\"'", true, {{"k", "say \"hi\""}}},
        {"k: \"\xE6\x97\xA5 x\" tail", true, {{"k", "\xE6\x97\xA5 x"}}},
        {"k: ''", true, {{"k", ""}}},
        {"k: \"q\"\r", true, {{"k", "q"}}},
        {"k: \"open quote   ", true, {{"k", "open quote"}}},
        {"k: \"open \xE6\x97\xA5 \r", true, {{"k", "open"}}},
        {"k: \"", true, {{"k", ""}}},
        {"k: \"a\0b\""s, true, {{"k", "a\0b"s}}},
        {"k: a\0b"s, true, {{"k", "a"}}},
        // program-folder expansion
        {"k: ./log/a.log", true, {{"k", dir + "/log/a.log"}}},
        {"k: .\\name", true, {{"k", dir + "\\name"}}},
        {"k: \"./q r\"", true, {{"k", dir + "/q r"}}},
        {"k: ../x", true, {{"k", "../x"}}},
        {"k: .", true, {{"k", "."}}},
        {"k: .x/y", true, {{"k", ".x/y"}}},
        // comments
        {"# text", true, std::nullopt},
        {"   # text", true, std::nullopt},
        {"// text", true, std::nullopt},
        {"//", true, std::nullopt},
        {"#k: v", true, std::nullopt},
        {"", true, std::nullopt},
        {"   \t ", true, std::nullopt},
        {"\r", true, std::nullopt},
        // faulty lines
        {"/x", false, std::nullopt},
        {"novalue", false, std::nullopt},
        {"\xEF\xBB\xBF# not a comment", false, std::nullopt},
        {"\0"s, false, std::nullopt},
    };
    // A fresh config per row; every line passed to Parse counts in lineCount, whether it stores a
    // value, is a comment or is faulty.
    for (const ParseCase& c : cases) {
        TestConfig cfg;
        EXPECT_EQ(cfg.Parse(c.line), c.result) << c.line;
        EXPECT_EQ(cfg.lineCount, 1) << c.line;
        if (c.stored) {
            EXPECT_EQ(cfg.values, (std::map<std::string, std::string>{*c.stored})) << c.line;
        } else {
            EXPECT_TRUE(cfg.values.empty()) << c.line;
        }
    }
}

// The fixed seed makes the run repeatable. About one byte in eight comes from the grammar's
// special characters, so colons, quotes and comment marks appear often. Only surviving is required
// here.
TEST(ConfigParse, SurvivesArbitraryBytes) {
    std::mt19937 rng(12345);
    TestConfig cfg;
    for (int i = 0; i < 2000; ++i) {
        std::string line(rng() % 300, '\0');
        for (char& ch : line)
            ch = static_cast<char>(rng() % 8 == 0 ? ":\"'#/ ."[rng() % 7] : rng());
        cfg.Parse(line);
    }
    // A 1 MiB key with a 1 MiB value must be stored whole, and 65536 line breaks count as 65536
    // lines, with no extra line after the last break of a text.
    cfg.Parse(std::string(1 << 20, 'x') + ": " + std::string(1 << 20, 'y'));
    EXPECT_EQ(cfg.GetString(std::string(1 << 20, 'x').c_str())->size(), 1u << 20);
    cfg.LoadFromText(std::string(1 << 16, '\n'));
    EXPECT_EQ(cfg.lineCount, 1 << 16);
}

// The text, then the .conf file, then the .setting file are loaded into one store. A later line or
// layer replaces a key's value, and keys set only earlier stay. The .setting file mixes a CRLF
// break, no final break and a quoted value.
TEST(ConfigLoad, LaterLinesAndLayersReplaceEarlierValues) {
    TempDir tmp;
    const std::string conf = tmp.path() + "/ZAVO3.1.conf";
    const std::string setting = tmp.path() + "/ZAVO3.1.setting";
    ASSERT_TRUE(platform::fs::WriteFile(conf, "a: conf\nc: conf\n"));
    ASSERT_TRUE(platform::fs::WriteFile(setting, "c: setting\r\nd: 'setting'"));

    TestConfig cfg;
    EXPECT_TRUE(cfg.LoadFromText("a: text\nb: text\nb: again\n"));
    EXPECT_EQ(cfg.GetString("b"), "again");
    EXPECT_TRUE(cfg.LoadFromFile(conf));
    // Paths may be written with backslashes as the system writes them.
    std::string windowsStyle = setting;
    // Swaps the last '/' for a backslash; the load must still find the file.
    windowsStyle.replace(windowsStyle.rfind('/'), 1, "\\");
    EXPECT_TRUE(cfg.LoadFromFile(windowsStyle));
    EXPECT_EQ(cfg.values, (std::map<std::string, std::string>{
                              {"a", "conf"}, {"b", "again"}, {"c", "setting"}, {"d", "setting"}}));

    // A missing file, or a folder in its place, changes nothing.
    EXPECT_FALSE(cfg.LoadFromFile(tmp.path() + "/missing.conf"));
    // A folder fails like a missing file, and the four values stay as they were.
    EXPECT_FALSE(cfg.LoadFromFile(tmp.path()));
    EXPECT_EQ(cfg.values.size(), 4u);
}

// Anything but a plain file of bounded size in a settings file's place is refused at once with a
// WARN line and changes nothing: a FIFO (its open would wait for a writer for ever), a file
// beyond the size limit, a link to an endless device (read whole it would fill the memory).
TEST(ConfigLoad, OnlyARegularFileOfBoundedSizeIsRead) {
    // Each case gets its own failed load.
    TempDir tmp;
    const std::string fifo = tmp.path() + "/fifo.conf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = tmp.path() + "/large.conf";
    // Five bytes over Config::kFileLimit, which the expected line gives as 1048576.
    ASSERT_TRUE(platform::fs::WriteFile(large, "a: 2\n" + std::string(Config::kFileLimit, '#')));
    const std::string endless = tmp.path() + "/zero.conf";
    // The link is followed to /dev/zero, which is not a regular file, so it gets the same line as
    // the FIFO.
    ASSERT_EQ(::symlink("/dev/zero", endless.c_str()), 0);
    const struct {
        std::string path;
        std::string line;
    } cases[] = {
        {fifo, "設定ファイルが通常のファイルではないため、読み込みません:" + fifo},
        {large, "設定ファイルが1048576バイトを超えているため、読み込みません:" + large},
        {endless, "設定ファイルが通常のファイルではないため、読み込みません:" + endless},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log(LOG_WARN);
        // Shared with the load's thread, which may outlive a failed case.
        auto cfg = std::make_shared<TestConfig>();
        cfg->LoadFromText("a: 1\n");
        std::promise<bool> loaded;
        std::future<bool> result = loaded.get_future();
        // The promise is moved into the thread; the result is awaited for at most ten seconds.
        std::thread([cfg, path = c.path, done = std::move(loaded)]() mutable {
            done.set_value(cfg->LoadFromFile(path));
        }).detach();
        const bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // A writer opening the FIFO releases a reader blocked in open, so the thread can end
        // before the assertion fails.
        if (!ended && c.path == fifo) {
            // A writer lets the waiting open go on.
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
        }
        ASSERT_TRUE(ended) << "the load waits on what is in the file's place";
        EXPECT_FALSE(result.get());
        // The value loaded before a refused file is kept, and only the one WARN line is written.
        EXPECT_EQ(cfg->values, (std::map<std::string, std::string>{{"a", "1"}}));
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
    }
    // Up to the limit a file is read.
    ASSERT_TRUE(
        platform::fs::WriteFile(large, "a: 2\n" + std::string(Config::kFileLimit - 5, '#')));
    TestConfig cfg;
    EXPECT_TRUE(cfg.LoadFromFile(large));
    EXPECT_EQ(cfg.GetString("a"), "2");
}

// The body holds five lines: a value, a quoted value after indentation, a faulty line, a comment
// and an unclosed quote that yields "open". The LF and CRLF files must give identical values.
TEST(ConfigLoad, FilesAreReadAsTextAndTextsKeepTheirCarriageReturns) {
    TempDir tmp;
    const std::string lf = tmp.path() + "/lf.conf";
    const std::string crlf = tmp.path() + "/crlf.conf";
    const std::string body = "a: 1\n  b: 'x y'\nbad\n# c\nq: \"open\n";
    std::string bodyCrLf;
    for (char ch : body) bodyCrLf += ch == '\n' ? "\r\n" : std::string(1, ch);
    ASSERT_TRUE(platform::fs::WriteFile(lf, body));
    ASSERT_TRUE(platform::fs::WriteFile(crlf, bodyCrLf));

    LogCapture log(LOG_WARN);
    TestConfig fromLf, fromCrLf, fromText;
    ASSERT_TRUE(fromLf.LoadFromFile(lf));
    ASSERT_TRUE(fromCrLf.LoadFromFile(crlf));
    EXPECT_EQ(fromLf.values, fromCrLf.values);
    EXPECT_EQ(fromLf.values,
              (std::map<std::string, std::string>{{"a", "1"}, {"b", "x y"}, {"q", "open"}}));
    // The file's trailing line break gives one more (empty) line; a text's does not.
    EXPECT_EQ(fromCrLf.lineCount, 6);
    fromText.LoadFromText(bodyCrLf);
    EXPECT_EQ(fromText.lineCount, 5);
    EXPECT_EQ(fromText.values, fromLf.values);

    // The faulty line as reported: the file gives it without its CR, the text with it.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "設定情報の定義内容に誤り(3行目):bad",
                               "設定情報の定義内容に誤り(3行目):bad",
                               "設定情報の定義内容に誤り(3行目):bad\r",
                           }));
}

// A file's leading byte order mark is skipped, and so is a text's. A mark at the start of a later
// line, or a second mark after the first, stays in the key.
TEST(ConfigLoad, OneLeadingByteOrderMarkIsSkipped) {
    const std::string bom = "\xEF\xBB\xBF";
    TempDir tmp;
    const std::string file = tmp.path() + "/bom.setting";
    ASSERT_TRUE(platform::fs::WriteFile(file, bom + "first: 1\r\nsecond: 2\r\n"));

    TestConfig a, b, c;
    a.LoadFromText(bom + "first: 1\n" + bom + "second: 2");
    EXPECT_EQ(a.values,
              (std::map<std::string, std::string>{{"first", "1"}, {bom + "second", "2"}}));
    ASSERT_TRUE(b.LoadFromFile(file));
    EXPECT_EQ(b.values, (std::map<std::string, std::string>{{"first", "1"}, {"second", "2"}}));
    c.LoadFromText(bom + bom + "first: 1");
    EXPECT_EQ(c.values, (std::map<std::string, std::string>{{bom + "first", "1"}}));
}

// The embedded NUL does not end the text: its line counts as faulty and the line after it is still
// read, giving three lines.
TEST(ConfigLoad, TextsAreTakenWithTheirLength) {
    TestConfig cfg;
    cfg.LoadFromText("a: 1\n\0\nb: 2\n"s);
    EXPECT_EQ(cfg.GetString("b"), "2");
    EXPECT_EQ(cfg.lineCount, 3);
}

// Numbering restarts at 1 for each load and counts comments and blank lines. DEBUG lines show each
// stored pair after folder expansion, WARN lines show faulty lines with their number, and a
// missing file gets its own line.
TEST(ConfigLog, LinesAreNumberedWithinEachLoad) {
    TempDir tmp;
    const std::string file = tmp.path() + "/n.conf";
    ASSERT_TRUE(platform::fs::WriteFile(file, "x\ny: 2\n"));
    LogCapture log(LOG_WARN | LOG_DEBUG);
    TestConfig cfg;
    cfg.LoadFromText("# head\n\nk: ./v\nno colon here\n// c\nm: 'a b'");
    cfg.LoadFromFile(file);
    cfg.LoadFromFile(tmp.path() + "/none.conf");
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "設定情報(3行目):k=" + Dir() + "/v",
                               "設定情報の定義内容に誤り(4行目):no colon here",
                               "設定情報(6行目):m=a b",
                               "設定情報の定義内容に誤り(1行目):x",
                               "設定情報(2行目):y=2",
                               "設定ファイルが見つかりません:" + tmp.path() + "/none.conf",
                           }));
}

// With these output flags each log line must name the source file and line of the logging call and
// its function.
TEST(ConfigLog, LinesCarrySourceAndFunction) {
    TempDir tmp;
    {
        Logger log;
        log.Start(0x00020000 | 0x00040000, LOG_WARN | LOG_DEBUG, (tmp.path() + "/t.log").c_str(),
                  0);
        TestConfig cfg;
        cfg.Parse("bad");
        cfg.Parse("k: v");
        cfg.LoadFromFile(tmp.path() + "/none");
        log.Stop();
    }
    std::string content;
    ASSERT_TRUE(platform::fs::ReadFile(tmp.path() + "/t.log", content));
    // These checks hold literal line numbers of logging calls in Config.cpp; moving those calls
    // there changes what must be found here.
    EXPECT_NE(content.find("Config.cpp(123)"), std::string::npos) << content;
    EXPECT_NE(content.find("Config::Parse"), std::string::npos);
    EXPECT_NE(content.find("Config.cpp(161)"), std::string::npos);
    EXPECT_NE(content.find("Config.cpp(87)"), std::string::npos);
    EXPECT_NE(content.find("Config::LoadFromFile"), std::string::npos);
}

// 0x and 0b take hex and binary in either case, while a leading 0 stays decimal (012 is 12).
// Leading blanks are skipped and digits stop at the first bad one (0b102 is 2, "12abc" is 12).
// Text with no digits gives 0, not the default. A sign works after the prefix ("0x-5" is -5) but
// not before it. Values beyond int clamp to INT_MAX or INT_MIN rather than wrapping, so 0x80000000
// gives INT_MAX.
TEST(ConfigGet, IntegersTable) {
    const std::pair<std::string, int> cases[] = {
        {"0x1F", 31},
        {"0X1f", 31},
        {"0B101", 5},
        {"0b102", 2},
        {"0b2", 0},
        {"012", 12},
        {"-7", -7},
        {"+7", 7},
        {"abc", 0},
        {"", 0},
        {"12abc", 12},
        {" 12", 12},
        {"\t-3", -3},
        {"0x-5", -5},
        {"0x", 0},
        {"-0x5", 0},
        {"0xFFFFFFFF", INT_MAX},
        {"0x80000000", INT_MAX},
        {"0x7FFFFFFF", INT_MAX},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999", INT_MAX},
        {"-99999999999999999999999", INT_MIN},
        {"0b11111111111111111111111111111111", INT_MAX},
        {"0x001D0000", 0x001D0000},
        {"12\0"
         "34"s,
         12},
    };
    for (const auto& [text, expected] : cases) {
        TestConfig cfg;
        cfg.values["k"] = text;
        EXPECT_EQ(cfg.GetInt("k", 99), expected) << text;
    }
    // The default is returned only when the key is absent.
    TestConfig empty;
    EXPECT_EQ(empty.GetInt("k", 99), 99);
    EXPECT_EQ(empty.GetInt("k", -1), -1);
}

// An absent key gives nullopt, or the default when one is passed. A stored empty value is returned
// as "" even with a default. Keys match with case, so "Logger.level" is absent.
TEST(ConfigGet, StringsAndPresence) {
    TestConfig cfg;
    cfg.LoadFromText("logger.level: 1\nempty:\n");
    EXPECT_EQ(cfg.GetString("missing"), std::nullopt);
    EXPECT_EQ(cfg.GetString("missing", "def"), "def");
    EXPECT_EQ(cfg.GetString("empty"), "");
    EXPECT_EQ(cfg.GetString("empty", "def"), "");
    EXPECT_EQ(cfg.GetString("Logger.level"), std::nullopt);
    EXPECT_EQ(cfg.GetInt("Logger.level", 7), 7);
    EXPECT_EQ(cfg.GetInt("logger.level", 7), 1);
    // A copy: later loads do not change what a caller holds.
    std::optional<std::string> held = cfg.GetString("logger.level");
    cfg.LoadFromText("logger.level: 2");
    EXPECT_EQ(held, "1");
}

// Entries are read from key[0] upward until an index is missing. u[4] is never reached because
// u[3] is absent ("U[3]" differs by case), "u[00]" is not index 0, and v without entry 0 gives an
// empty list. An empty entry such as u[1] is kept.
TEST(ConfigGet, IndexedListsEndAtTheFirstMissingIndexAndKeepEmptyEntries) {
    TestConfig cfg;
    cfg.LoadFromText("u[0]: a\nu[1]:\nu[2]: c\nu[4]: e\nv[1]: x\nu[00]: z\nU[3]: y\n");
    EXPECT_EQ(cfg.GetList("u"), (std::vector<std::string>{"a", "", "c"}));
    EXPECT_EQ(cfg.GetList("v"), std::vector<std::string>{}) << "no entry 0, no list";
    EXPECT_EQ(cfg.GetList("w"), std::vector<std::string>{});
    EXPECT_EQ(Config::ListKey("server.config.url", 0), "server.config.url[0]");
    EXPECT_EQ(Config::ListKey("websocket.origin", 12), "websocket.origin[12]");
}

// The first Config built sets Instance, a second one neither replaces nor clears it, and only the
// first one's destructor resets it. The first check needs no other Config alive in the process at
// this point.
TEST(ConfigInstance, FirstConfigIsRegisteredAndClearedByItsDestructor) {
    ASSERT_EQ(Config::Instance, nullptr);
    {
        TestConfig first;
        EXPECT_EQ(Config::Instance, &first);
        {
            TestConfig second;
            EXPECT_EQ(Config::Instance, &first);
        }
        EXPECT_EQ(Config::Instance, &first);
        EXPECT_EQ(first.moduleDir, Dir());
    }
    EXPECT_EQ(Config::Instance, nullptr);
}

// The default configuration compiled into the program.
TEST(ConfigResource, DefaultConfigurationHoldsExactlyTheKeysOfTheTable) {
    // The default configuration stored as a resource must parse without a faulty line and hold
    // exactly the expected keys. The server URL and the origin are checked only by their form, and
    // the log file name shows the program-folder expansion.
    platform::ResourceData res =
        platform::LoadResource(platform::FindResource("Config", "ZAVO3.1.conf"));
    ASSERT_NE(res.data, nullptr);
    const std::string text(reinterpret_cast<const char*>(res.data), res.size);

    LogCapture log(LOG_WARN);
    TestConfig cfg;
    cfg.LoadFromText(text);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{}) << "no faulty line";

    const std::string url = cfg.GetString("server.config.url[0]").value_or("");
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with("/zavo3.1/server.conf")) << url;
    const std::string origin = cfg.GetString("websocket.origin[0]").value_or("");
    EXPECT_TRUE(origin.starts_with("https://") || origin.starts_with("http://")) << origin;
    const std::map<std::string, std::string> expected = {
        {"logger.output", "0x001D0000"},
        {"logger.level", "0x00FFF00F"},
        {"logger.file.name", Dir() + "/log/ZAVO3.1-%Y%m%d.log"},
        {"logger.file.expire", "14"},
        {"server.config.url[0]", url},
        {"server.config.reload.initial", "10"},
        {"server.config.reload.interval", "3600"},
        {"server.config.reload.retry", "10"},
        {"sound.wave.format", "1"},
        {"sound.wave.channels", "1"},
        {"sound.sample.frequency", "8000"},
        {"sound.sample.bits", "8"},
        {"sound.buffer.size", "1200"},
        {"sound.buffer.count", "8"},
        {"network.update.auto", "1"},
        {"network.proxy.use", "0"},
        {"websocket.server.host", "localhost"},
        {"websocket.server.port", "27661"},
        {"websocket.client.limit", "16"},
        {"websocket.message.limit", "2048"},
        {"websocket.origin[0]", origin},
        {"pos.polling.devices", "500"},
        {"pos.polling.devices.next", "500"},
        {"pos.polling.buttons", "50"},
    };
    EXPECT_EQ(cfg.values, expected);

    // Read as their readers read them: the resource's values, not the readers' defaults.
    EXPECT_EQ(cfg.GetInt("logger.output", 0x150000), 0x001D0000);
    EXPECT_EQ(cfg.GetInt("logger.level", 0xFFF000), 0x00FFF00F);
    EXPECT_EQ(cfg.GetInt("server.config.reload.initial", 30), 10);
    EXPECT_EQ(cfg.GetInt("server.config.reload.retry", 30), 10);
    EXPECT_EQ(cfg.GetInt("websocket.client.limit", 2), 16);
    // Keys absent from the resource give nullopt.
    EXPECT_EQ(cfg.GetString("network.proxy.server"), std::nullopt);
    EXPECT_EQ(cfg.GetString("server.config.url[1]"), std::nullopt);
}

}  // namespace
