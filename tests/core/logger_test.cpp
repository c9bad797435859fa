/*
 * Drives Logger end to end on real files in a temporary folder. Start takes output flags, a level
 * mask, a strftime-style file pattern and a retention in days; it writes a start banner and
 * deletes expired files. Write, Post and Dump queue records that a writer thread formats and
 * appends with CR LF endings, and Stop ends the run with a banner. The clock is set by hand so
 * names and stamps are fixed. Subclasses hook WriteRecord, which runs on the writer, to stall,
 * stop or count it, reaching the overflow, full-disk, size-limit and shutdown paths.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Logger.h"
#include "fakes/SmallDisk.h"
#include "fakes/TempDir.h"
#include "log_time.h"
#include "platform/files/fs.h"
#include "platform/system/clock.h"

namespace {

namespace fs = std::filesystem;

// The banner texts that begin and end each run; Body recognises banner lines by them.
constexpr const char* kStart = "******************** ログ出力 開始 ********************";
constexpr const char* kStop = "******************** ログ出力 終了 ********************";

// The log's clock driven by hand, in record time units (100 ns since 1970).
void SetNow(std::int64_t t) { platform::UseManualClockForTest(0, t / 10); }
std::int64_t Now() { return platform::WallNowUs() * 10; }

class LoggerFiles : public testing::Test {
protected:
    // Every test starts at 2018/09/20 09:05:03.042 UTC, so the daily pattern names today_ and
    // stamps end in .042; TZ is forced because names and stamps use local time.
    void SetUp() override {
        dir_ = zavo_test::MakeTempDir("zavo-logger");
        ASSERT_FALSE(dir_.empty());
        setenv("TZ", "UTC", 1);
        tzset();
        SetNow(At(2018, 9, 20, 9, 5, 3, 420000));
        pattern_ = dir_ + "/log/ZAVO3.1-%Y%m%d.log";
        today_ = dir_ + "/log/ZAVO3.1-20180920.log";
    }
    void TearDown() override {
        // The real clock is restored before the folder is removed, so later tests never see the
        // manual clock.
        platform::UseRealClockForTest();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The file's lines; every line end must be CR LF.
    static std::vector<std::string> Lines(const std::string& path) {
        std::string data;
        if (!platform::fs::ReadFile(path, data)) return {};
        std::vector<std::string> lines;
        std::size_t pos = 0;
        // A trailing piece with no CR LF fails the test but is still returned, so the remaining
        // checks can run.
        while (pos < data.size()) {
            std::size_t end = data.find("\r\n", pos);
            EXPECT_NE(end, std::string::npos) << "last line has no CR LF";
            if (end == std::string::npos) end = data.size();
            std::string line = data.substr(pos, end - pos);
            EXPECT_EQ(line.find('\n'), std::string::npos) << "bare LF in " << line;
            EXPECT_EQ(line.find('\r'), std::string::npos) << "bare CR in " << line;
            lines.push_back(line);
            pos = end + 2;
        }
        return lines;
    }

    // Lines without the start and stop banners.
    static std::vector<std::string> Body(const std::string& path) {
        std::vector<std::string> all = Lines(path), body;
        for (const std::string& l : all)
            if (l.find(kStart) == std::string::npos && l.find(kStop) == std::string::npos)
                body.push_back(l);
        return body;
    }

    // The [pid:tid] of the calling thread; the expected lines show that records and banners carry
    // the ids of the thread that called Write, Start or Stop, not those of the writer.
    static std::string Ids() {
        return "[" + std::to_string(getpid()) + ":" + std::to_string(gettid()) + "]";
    }

    std::string dir_;
    std::string pattern_;
    std::string today_;
};

// A write before Start still returns true but reaches no file; only the two banners and one record
// appear. The file is created readable and writable by its owner only.
TEST_F(LoggerFiles, BannersOpenAndCloseEachRun) {
    Logger log;
    EXPECT_TRUE(log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "before start"));
    log.Start(0x001D0000, 0x00FFF00F, pattern_.c_str(), 14);
    EXPECT_TRUE(log.Write(LOG_WARN, "Config.cpp", 12, "Config::Parse",
                          "設定情報の定義内容に誤り({%d}行目):{%s}", 12, "abc"));
    log.Stop();
    log.Stop();  // a second stop writes nothing more
    // The clock never moves in this test, so all three lines share one stamp.
    const std::string prefix = "2018/09/20 09:05:03.042 ";
    EXPECT_EQ(Lines(today_), (std::vector<std::string>{
                                 prefix + "Logger::Start" + Ids() + " [INFO] : " + kStart,
                                 prefix + "Config::Parse" + Ids() +
                                     " [WARN] : 設定情報の定義内容に誤り(12行目):abc",
                                 prefix + "Logger::Stop" + Ids() + " [INFO] : " + kStop,
                             }));
    EXPECT_EQ(fs::status(today_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// Records queued without a Start are thrown away at Stop, and not even the log folder is created.
TEST_F(LoggerFiles, StopWithoutStartWritesNothing) {
    {
        Logger log;
        log.Write(LOG_ERROR, "x.cpp", 1, "X::Y", "queued");
        log.Stop();
    }
    EXPECT_FALSE(fs::exists(dir_ + "/log"));
}

// Before Start the mask and flags hold their defaults. Write and Post return whether the level
// passed the mask, and Post queues its text without expanding it. Start is called three times on
// the same file, each call replacing the mask; Body drops the banners, leaving exactly the records
// each mask let through.
TEST_F(LoggerFiles, LevelMaskDecidesWhatIsQueued) {
    Logger log;
    EXPECT_EQ(log.LevelMask(), 0x00FFF000u);
    EXPECT_EQ(log.OutputFlags(), 0x00150000u);
    log.Start(0, 0x00FFF000, pattern_.c_str(), 0);
    EXPECT_FALSE(log.Write(LOG_DEBUG, "x.cpp", 1, "X::Y", "debug"));
    EXPECT_TRUE(log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "info"));
    EXPECT_FALSE(log.Post(LOG_TRACE, "x.cpp", 1, "X::Y", "trace"));
    EXPECT_TRUE(log.Post(LOG_ERROR, "x.cpp", 1, "X::Y", "error {%d} unexpanded"));
    EXPECT_FALSE(log.Dump(0xF1, "abcd", 4, 16));

    log.Start(0, 0x00FFF00F, pattern_.c_str(), 0);
    EXPECT_FALSE(log.Write(LOG_TRACE, "x.cpp", 1, "X::Y", "trace"));
    EXPECT_TRUE(log.Dump(0xF1, "abcd", 4, 16));
    log.Start(0, 0x00FFF0F0, pattern_.c_str(), 0);
    EXPECT_FALSE(log.Dump(0xF1, "abcd", 4, 16));  // bit 0 clear
    EXPECT_TRUE(log.Write(LOG_TRACE, "x.cpp", 1, "X::Y", "trace"));
    log.Stop();

    EXPECT_EQ(Body(today_),
              (std::vector<std::string>{
                  "info",
                  "error {%d} unexpanded",
                  " ADDRESS  | +0 +1 +2 +3 +4 +5 +6 +7 +8 +9 +A +B +C +D +E +F | ASCII",
                  "----------+-------------------------------------------------+------------------",
                  " 00000000 | 61 62 63 64                                     | abcd            ",
                  "----------+-------------------------------------------------+------------------",
                  "trace",
              }));
}

// Start keeps only the output bits of its flags, so the kind bits given with them are dropped,
// OutputFlags returns ADD_LEVEL alone, and both records are written.
TEST_F(LoggerFiles, OutputFlagsNeverChangeTheRecordKind) {
    Logger log;
    // Kind 2 in the low bits would end the writer after the first line.
    log.Start(0x00000002 | ADD_LEVEL, 0x00FFF000, pattern_.c_str(), 0);
    EXPECT_EQ(log.OutputFlags(), ADD_LEVEL);
    log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "one");
    log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "two");
    log.Stop();
    EXPECT_EQ(Lines(today_),
              (std::vector<std::string>{std::string("[INFO] : ") + kStart, "[INFO] : one",
                                        "[INFO] : two", std::string("[INFO] : ") + kStop}));
}

// Newlines in the format and in an argument each begin a new CR LF line, and the prefix appears
// only on the first one.
TEST_F(LoggerFiles, LineEndsInsideTextsBecomeCrLf) {
    Logger log;
    log.Start(ADD_LEVEL, 0x00FFF000, pattern_.c_str(), 0);
    log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "first\nsecond{%s}", "\nthird");
    log.Stop();
    EXPECT_EQ(Body(today_), (std::vector<std::string>{"[INFO] : first", "second", "third"}));
}

// A dump writes a header numbering the columns in hex, a rule, one row per perRow bytes with an
// eight-digit hex offset, the hex bytes padded so the ASCII column lines up, and a closing rule.
// Bytes outside 0x20 to 0x7E show as '.'. An empty dump writes nothing, a count below one means
// 16, and the row of 20 shows counts above 16 capped at 16.
TEST_F(LoggerFiles, DumpTables) {
    struct Row {
        std::string bytes;
        int perRow;
        std::vector<std::string> lines;
    };
    const std::string rule16 =
        "----------+-------------------------------------------------+------------------";
    const std::string head16 =
        " ADDRESS  | +0 +1 +2 +3 +4 +5 +6 +7 +8 +9 +A +B +C +D +E +F | ASCII";
    std::vector<Row> rows = {
        {"GET / HTTP/1.1\r\nHost",
         16,
         {head16, rule16,
          " 00000000 | 47 45 54 20 2F 20 48 54 54 50 2F 31 2E 31 0D 0A | GET / HTTP/1.1..",
          " 00000010 | 48 6F 73 74                                     | Host            ",
          rule16}},
        {"", 16, {}},
        {"0123456789abcdef",
         16,
         {head16, rule16,
          " 00000000 | 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 | 0123456789abcdef",
          rule16}},
        {"0123456789abcdef\x7f",
         16,
         {head16, rule16,
          " 00000000 | 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 | 0123456789abcdef",
          " 00000010 | 7F                                              | .               ",
          rule16}},
        {"AB\n",
         8,
         {" ADDRESS  | +0 +1 +2 +3 +4 +5 +6 +7 | ASCII",
          "----------+-------------------------+----------",
          " 00000000 | 41 42 0A                | AB.     ",
          "----------+-------------------------+----------"}},
        {std::string("\x00\xff ~", 4),
         20,
         {head16, rule16,
          " 00000000 | 00 FF 20 7E                                     | .. ~            ",
          rule16}},
        // Fewer than one byte a row means 16.
        {"AB",
         0,
         {head16, rule16,
          " 00000000 | 41 42                                           | AB              ",
          rule16}},
        {"AB",
         -3,
         {head16, rule16,
          " 00000000 | 41 42                                           | AB              ",
          rule16}},
        {"ABC",
         1,
         {" ADDRESS  | +0 | ASCII", "----------+----+---", " 00000000 | 41 | A",
          " 00000001 | 42 | B", " 00000002 | 43 | C", "----------+----+---"}},
    };
    // A fresh Logger and file for each row keeps the rows' output apart.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "row " << i);
        std::string pattern = dir_ + "/dump" + std::to_string(i) + ".log";
        Logger log;
        log.Start(0x001D0000, 0x00FFF0FF, pattern.c_str(), 0);
        EXPECT_TRUE(log.Dump(0xF1, rows[i].bytes.data(),
                             static_cast<std::uint32_t>(rows[i].bytes.size()), rows[i].perRow));
        log.Stop();
        EXPECT_EQ(Body(pattern), rows[i].lines);
    }
    // The header is 67 characters, a row 78 and the rule 79.
    EXPECT_EQ(head16.size(), 67u);
    EXPECT_EQ(rule16.size(), 79u);
}

// The macro returns whether the record was accepted, so the dump follows only a trace line that
// passed. The body is that line plus header, rule, one data row and rule.
TEST_F(LoggerFiles, DumpAfterAcceptedTraceLine) {
    Logger log;
    log.Start(ADD_LEVEL, 0x00FFF0FF, pattern_.c_str(), 0);
    const unsigned char bytes[] = {1, 2};
    if (ZAVO_LOG_AT(LOG_TRACE, "Socket.cpp", 10, "Socket::Send", "sent {%d} bytes", 2))
        ZAVO_DUMP(bytes, 2);
    log.Stop();
    std::vector<std::string> body = Body(today_);
    ASSERT_EQ(body.size(), 5u);
    EXPECT_EQ(body[0], "[TRACE] : sent 2 bytes");
    EXPECT_EQ(body[3],
              " 00000000 | 01 02                                           | ..              ");
}

// Each record's file is chosen by its own stamp, not by when the writer reaches it. The 20th's
// last record stays in that day's file, while the next record and the stop banner go to the
// 21st's.
TEST_F(LoggerFiles, FileFollowsTheRecordsOwnDay) {
    Logger log;
    log.Start(ADD_TIME, 0x00FFF000, pattern_.c_str(), 0);
    SetNow(At(2018, 9, 20, 23, 59, 59, 9990000));
    log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "last of the day");
    SetNow(At(2018, 9, 21, 0, 0, 0));
    log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "first of the next");

    // Once the second file has its line, the first one is no longer open.
    const std::string tomorrow = dir_ + "/log/ZAVO3.1-20180921.log";
    // The writer runs on its own, so the test polls for up to 20 seconds until the second file has
    // content.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Lines(tomorrow).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(Lines(tomorrow).empty());
    // Scanning /proc/self/fd shows the switch closed the old file rather than keeping both open.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        EXPECT_NE(fs::read_symlink(e.path(), ec).string(), today_);
    }
    log.Stop();

    EXPECT_EQ(Lines(today_),
              (std::vector<std::string>{std::string("2018/09/20 09:05:03.042 : ") + kStart,
                                        "2018/09/20 23:59:59.999 : last of the day"}));
    EXPECT_EQ(Lines(tomorrow),
              (std::vector<std::string>{"2018/09/21 00:00:00.000 : first of the next",
                                        std::string("2018/09/21 00:00:00.000 : ") + kStop}));
}

// Backslashes in the pattern act as folder separators, and %H%M makes one file per minute. The
// banner lands in 0905, a and b share 0906 though 59 seconds apart, and c goes to 1000 along with
// the stop banner.
TEST_F(LoggerFiles, PatternWithMinutesChangesFileEveryMinute) {
    Logger log;
    std::string pattern = dir_ + "\\m\\x-%H%M.log";  // written with "\" as the system writes paths
    log.Start(0, 0x00FFF000, pattern.c_str(), 0);
    SetNow(At(2018, 9, 20, 9, 6, 0));
    log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "a");
    SetNow(At(2018, 9, 20, 9, 6, 59));
    log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "b");
    SetNow(At(2018, 9, 20, 10, 0, 0));
    log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "c");
    log.Stop();
    EXPECT_EQ(Lines(dir_ + "/m/x-0905.log"), std::vector<std::string>{kStart});
    EXPECT_EQ(Lines(dir_ + "/m/x-0906.log"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Lines(dir_ + "/m/x-1000.log"), (std::vector<std::string>{"c", kStop}));
}

// A second Start without a Stop ends the first run with a stop banner in the old file, then opens
// the new file under a start banner using the new flags.
TEST_F(LoggerFiles, StartAgainSwitchesToTheNewSettings) {
    Logger log;
    std::string second = dir_ + "/other/second.log";
    log.Start(0, 0x00FFF000, pattern_.c_str(), 0);
    log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "old");
    log.Start(ADD_LEVEL, 0x00FFF000, second.c_str(), 0);
    log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "new");
    log.Stop();
    EXPECT_EQ(Lines(today_), (std::vector<std::string>{kStart, "old", kStop}));
    EXPECT_EQ(Lines(second),
              (std::vector<std::string>{std::string("[INFO] : ") + kStart, "[INFO] : new",
                                        std::string("[INFO] : ") + kStop}));
}

// Expiry removes only files directly in the log folder whose extension is exactly ".log", so .LOG,
// .txt, the subfolder's file and the folder named folder.log all stay. The cutoff sits at one
// second past the retention: exactly 14 days and one unit under 14 days plus a second stay, while
// 14 days plus a second goes. Each removal is logged.
TEST_F(LoggerFiles, ExpiryDeletesOldFilesWithTheSameExtensionOnce) {
    const std::string logDir = dir_ + "/log";
    ASSERT_TRUE(platform::fs::CreateDirectories(logDir + "/sub"));
    ASSERT_TRUE(platform::fs::CreateDirectories(logDir + "/folder.log"));
    const std::int64_t now = At(2018, 9, 20, 9, 5, 3);
    SetNow(now);
    struct File {
        std::string name;
        std::int64_t age;
        bool stays;
    } files[] = {
        {"old.log", 14 * kDay + kSecond, false}, {"any-name.log", 400 * kDay, false},
        {"exact.log", 14 * kDay, true},          {"almost.log", 14 * kDay + kSecond - 1, true},
        {"old.LOG", 400 * kDay, true},           {"old.txt", 400 * kDay, true},
        {"sub/old.log", 400 * kDay, true},
    };
    for (const File& f : files) {
        ASSERT_TRUE(platform::fs::WriteFile(logDir + "/" + f.name, "x"));
        // Age is set through the last write time, which expiry compares with the clock at Start.
        ASSERT_TRUE(platform::fs::SetLastWriteTime(logDir + "/" + f.name, now - f.age));
    }
    ASSERT_TRUE(platform::fs::SetLastWriteTime(logDir + "/folder.log", now - 400 * kDay));

    Logger log;
    log.Start(0, 0x00FFF000, pattern_.c_str(), 14);
    SetNow(now + 30 * kDay);  // expiry happens only at start
    log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "later");
    log.Stop();

    for (const File& f : files) EXPECT_EQ(fs::exists(logDir + "/" + f.name), f.stays) << f.name;
    EXPECT_TRUE(fs::is_directory(logDir + "/folder.log"));
    std::vector<std::string> body = Body(today_);
    // Sorted because the folder listing does not come in a fixed order.
    std::sort(body.begin(), body.end());
    EXPECT_EQ(
        body,
        (std::vector<std::string>{
            "保存期間(14日)を過ぎたため、ログファイルを削除します:" + logDir + "/any-name.log",
            "保存期間(14日)を過ぎたため、ログファイルを削除します:" + logDir + "/old.log",
        }));
    // Thirty days on, the later record lands in the 2018/10/20 file, and no further deletion lines
    // appear.
    EXPECT_EQ(Lines(dir_ + "/log/ZAVO3.1-20181020.log"),
              (std::vector<std::string>{"later", kStop}));
}

// Zero and negative retention both mean nothing expires.
TEST_F(LoggerFiles, NoExpiryWithZeroDays) {
    const std::string old = dir_ + "/log/old.log";
    ASSERT_TRUE(platform::fs::CreateDirectories(dir_ + "/log"));
    ASSERT_TRUE(platform::fs::WriteFile(old, "x"));
    ASSERT_TRUE(platform::fs::SetLastWriteTime(old, Now() - 400 * kDay));
    Logger log;
    log.Start(0, 0x00FFF000, pattern_.c_str(), 0);
    log.Stop();
    log.Start(0, 0x00FFF000, pattern_.c_str(), -1);
    log.Stop();
    EXPECT_TRUE(fs::exists(old));
}

// When a file blocks the folder's path, writes still return true and the program goes on; the
// blocking file is left untouched.
TEST_F(LoggerFiles, UnwritableFolderLeavesTheProgramRunning) {
    const std::string blocker = dir_ + "/file";
    ASSERT_TRUE(platform::fs::WriteFile(blocker, "not a folder"));
    const std::string pattern = blocker + "/log/x-%Y%m%d.log";
    Logger log;
    log.Start(0x001D0000, 0x00FFF000, pattern.c_str(), 14);
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "line {%d}", i));
    log.Stop();
    std::string data;
    ASSERT_TRUE(platform::fs::ReadFile(blocker, data));
    EXPECT_EQ(data, "not a folder");
}

TEST_F(LoggerFiles, FailedOpenEndsWritingForTheRun) {
    // The first day's file name is taken by a folder; the next day's file would be fine.
    ASSERT_TRUE(platform::fs::CreateDirectories(today_));
    Logger log;
    // Opening today's name fails, and the writer stays off for the rest of the run, even after the
    // clock moves to a day whose file could be made.
    log.Start(0, 0x00FFF000, pattern_.c_str(), 0);
    SetNow(At(2018, 9, 21, 1, 0, 0));
    log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "lost");
    log.Stop();
    EXPECT_FALSE(fs::exists(dir_ + "/log/ZAVO3.1-20180921.log"));

    // A new run tries again.
    log.Start(0, 0x00FFF000, pattern_.c_str(), 0);
    // The clock is still on the 21st, so this run's banners and record go to that day's file.
    log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "written");
    log.Stop();
    EXPECT_EQ(Lines(dir_ + "/log/ZAVO3.1-20180921.log"),
              (std::vector<std::string>{kStart, "written", kStop}));
}

// Eight threads log 400 lines each, with a dump every hundredth line. The check requires every
// thread's lines complete, in that thread's own order and carrying its own thread id, so records
// from different threads never mix within a line.
TEST_F(LoggerFiles, ManyThreadsAtOnce) {
    Logger log;
    log.Start(0x001D0000, 0x00FFF0FF, pattern_.c_str(), 0);
    constexpr int kThreads = 8, kLines = 400;
    std::vector<std::thread> threads;
    std::vector<std::uint32_t> tids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            tids[t] = static_cast<std::uint32_t>(gettid());
            for (int i = 0; i < kLines; ++i) {
                ZAVO_LOG_AT(LOG_INFO, "x.cpp", 1, "Worker::Run", "thread {%d} line {%04d} {%s}", t,
                            i, std::string(50, static_cast<char>('a' + t)));
                // Dump is called directly rather than through the macro and is accepted under the
                // mask given to this Start.
                if (i % 100 == 0) log.Dump(0xF1, "0123456789abcdefXYZ", 19, 16);
            }
        });
    }
    for (auto& th : threads) th.join();
    log.Stop();

    std::map<int, int> next;
    int rows = 0;
    for (const std::string& l : Body(today_)) {
        // Header and data rows start with a space and rules with dashes; 19 bytes at 16 a row make
        // five lines per dump, and four dumps per thread give the total checked below.
        if (l.rfind(" ", 0) == 0 || l.rfind("---", 0) == 0) {
            ++rows;
            continue;
        }
        int t = -1, i = -1;
        std::size_t at = l.find("thread ");
        ASSERT_NE(at, std::string::npos) << l;
        ASSERT_EQ(std::sscanf(l.c_str() + at, "thread %d line %d", &t, &i), 2) << l;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t]) << "out of order: " << l;
        next[t] = i + 1;
        std::string expected = "Worker::Run[" + std::to_string(getpid()) + ":" +
                               std::to_string(tids[t]) + "] [INFO] : thread " + std::to_string(t);
        EXPECT_NE(l.find(expected), std::string::npos) << l;
        // The 50-character tail proves the {%s} text was neither cut nor mixed with another
        // thread's.
        EXPECT_EQ(l.substr(l.size() - 50), std::string(50, static_cast<char>('a' + t))) << l;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
    EXPECT_EQ(rows, kThreads * 4 * 5);
}

// Instance points at the first Logger built while none exists; a second one leaves it alone, and
// destroying the first clears it. With no instance the macros return false without evaluating
// their arguments, as the count shows.
TEST(LoggerInstance, FirstLoggerIsTheInstanceUntilItIsDestroyed) {
    // The instance must be empty here, so no other Logger may be alive in the process when this
    // test starts.
    ASSERT_EQ(Logger::Instance.load(), nullptr);
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    EXPECT_FALSE(ZAVO_LOG_AT(LOG_ERROR, "x.cpp", 1, "X::Y", "{%d}", count()));
    EXPECT_FALSE(ZAVO_DUMP("ab", 2));
    EXPECT_EQ(evaluated, 0);
    {
        Logger first;
        EXPECT_EQ(Logger::Instance.load(), &first);
        {
            Logger second;
            EXPECT_EQ(Logger::Instance.load(), &first);
        }
        EXPECT_EQ(Logger::Instance.load(), &first);
        EXPECT_TRUE(ZAVO_LOG_AT(LOG_ERROR, "x.cpp", 1, "X::Y", "{%d}", count()));
        EXPECT_EQ(evaluated, 1);
    }
    EXPECT_EQ(Logger::Instance.load(), nullptr);
    Logger third;
    EXPECT_EQ(Logger::Instance.load(), &third);
}

// Stops the log from inside the writer, as a fault on that thread does through the shutdown.
class StopOnWriter : public Logger {
protected:
    // Runs on the writer thread. The record is written before Stop, so "stop here" lands ahead of
    // the stop banner, and Stop called here must not wait for its own thread.
    void WriteRecord(const LogData& record) override {
        Logger::WriteRecord(record);
        if (record.text == "stop here") {
            Stop();
            stoppedOnWriter = true;
        }
    }

public:
    // Set on the writer thread and polled by the test thread, hence atomic.
    std::atomic<bool> stoppedOnWriter{false};
};

// Once the writer has stopped itself, a later Write adds nothing and the second Stop writes no
// second banner.
TEST_F(LoggerFiles, StopOnTheWriterThreadDoesNotWaitForItself) {
    StopOnWriter log;
    log.Start(0, 0x00FFF000, pattern_.c_str(), 0);
    log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "stop here");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!log.stoppedOnWriter && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(log.stoppedOnWriter);
    log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "after the stop");
    log.Stop();
    EXPECT_EQ(Lines(today_), (std::vector<std::string>{kStart, "stop here", kStop}));
}

// Holds the writer inside its first record (the start banner) until released: a writer behind.
class HeldWriter : public Logger {
public:
    using Logger::Logger;
    void Release() {
        std::lock_guard<std::mutex> lock(m);
        held = false;
        cv.notify_all();
    }
    // Returns false if the writer does not reach its first record within 20 seconds.
    bool WaitHolding() {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return holding; });
    }

protected:
    // Every record passes this gate, but only the first one blocks, because held stays false after
    // Release.
    void WriteRecord(const LogData& record) override {
        {
            std::unique_lock<std::mutex> lock(m);
            holding = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return !held; });
        }
        Logger::WriteRecord(record);
    }

private:
    std::mutex m;
    std::condition_variable cv;
    // held starts true so the start banner blocks; holding tells the test the writer is waiting
    // inside.
    bool held = true, holding = false;
};

// While the writer is stalled, queued bytes must never exceed the limit given to the constructor.
// Records past it are dropped, though Write still returns true. After release the kept lines must
// be exactly the earliest ones in order, followed by one warning giving the dropped count: if 150
// lines fit, it counts 850.
TEST_F(LoggerFiles, AWriterBehindDropsLinesAndOneLineSaysHowMany) {
    constexpr std::size_t kLimit = 16384;
    constexpr int kLines = 1000;
    HeldWriter log(kLimit);
    log.Start(ADD_LEVEL, 0x00FFF000, pattern_.c_str(), 0);
    ASSERT_TRUE(log.WaitHolding());
    const std::string filler(100, 'x');
    for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE(log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "line {%04d} {%s}", i, filler.c_str()));
        ASSERT_LE(log.QueuedBytesForTest(), kLimit);
    }
    log.Release();
    log.Stop();
    std::vector<std::string> lines = Body(today_);
    ASSERT_GE(lines.size(), 2u);
    // The lines that fitted, in order, then the count of the rest before the stop banner.
    const std::size_t kept = lines.size() - 1;
    EXPECT_GT(kept, 10u);
    EXPECT_LT(kept, static_cast<std::size_t>(kLines));
    for (std::size_t i = 0; i < kept; ++i) {
        char head[32];
        std::snprintf(head, sizeof head, "[INFO] : line %04d ", static_cast<int>(i));
        EXPECT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
    }
    EXPECT_EQ(lines.back(), "[WARN] : ログの出力が追いつかないため、" +
                                std::to_string(kLines - static_cast<int>(kept)) +
                                "件のログを破棄しました。");
    EXPECT_EQ(Lines(today_).back(), std::string("[INFO] : ") + kStop);
}

// Where the writer's own stop would go on after the logger is gone: the stop banner waits in the
// writer until the logger's destruction has begun.
struct DyingGate {
    std::mutex m;
    std::condition_variable cv;
    // stopped means the writer's own Stop call has returned; inBanner means the writer is holding
    // the stop banner; dying means the logger's destructor has begun.
    bool stopped = false, inBanner = false, dying = false;
};

class StopOnWriterThenDie : public Logger {
public:
    explicit StopOnWriterThenDie(DyingGate& gate) : gate(gate) {}
    // Runs before the base destructor, so dying is raised while Logger's members still exist; the
    // gate itself outlives the logger.
    ~StopOnWriterThenDie() override {
        std::lock_guard<std::mutex> lock(gate.m);
        gate.dying = true;
        gate.cv.notify_all();
    }

protected:
    // The stop banner waits here until dying is set or five seconds pass, so the writer's own
    // shutdown overlaps the logger's destruction.
    void WriteRecord(const LogData& record) override {
        DyingGate& g = gate;
        if ((record.flags & LOG_KIND_MASK) == LOG_KIND_STOP) {
            std::unique_lock<std::mutex> lock(g.m);
            g.inBanner = true;
            g.cv.notify_all();
            g.cv.wait_for(lock, std::chrono::seconds(5), [&] { return g.dying; });
        }
        Logger::WriteRecord(record);
        if (record.text == "stop here") {
            // Stop returns here before the banner is handled, since the writer takes the stop
            // record only after this call.
            Stop();
            std::lock_guard<std::mutex> lock(g.m);
            g.stopped = true;
            g.cv.notify_all();
        }
    }

private:
    DyingGate& gate;
};

// The logger is deleted while its writer holds the stop banner, and the file must still end
// complete, so destruction has to wait for the writer's banner and close.
TEST_F(LoggerFiles, TheWritersOwnStopEndsBeforeTheLoggerIsDestroyed) {
    DyingGate gate;
    auto* log = new StopOnWriterThenDie(gate);
    log->Start(0, 0x00FFF000, pattern_.c_str(), 0);
    log->Write(LOG_INFO, "x.cpp", 1, "X::Y", "stop here");
    {
        std::unique_lock<std::mutex> lock(gate.m);
        ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(20),
                                     [&] { return gate.stopped && gate.inBanner; }));
    }
    // The writer's banner and its close of the file happen before the members go.
    delete log;
    EXPECT_EQ(Lines(today_), (std::vector<std::string>{kStart, "stop here", kStop}));
}

// Tells when the writer has taken a number of records, written or not.
class CountingWriter : public Logger {
public:
    using Logger::Logger;
    bool WaitTaken(std::size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return taken >= n; });
    }

protected:
    // Counts after the base call returns, so a count of n means n records fully handled, whether
    // written or lost.
    void WriteRecord(const LogData& record) override {
        Logger::WriteRecord(record);
        std::lock_guard<std::mutex> lock(m);
        ++taken;
        cv.notify_all();
    }

private:
    std::mutex m;
    std::condition_variable cv;
    std::size_t taken = 0;
};

// The log folder gets a 64 KiB disk. Waiting for the start banner before Fill makes the room left
// depend only on that banner, and waiting for every record before Free makes all losses happen on
// the full disk.
TEST_F(LoggerFiles, OnAFullDiskOnlyWholeLinesAreWrittenAndOneLineCountsTheLostOnes) {
    zavo_test::SmallDisk disk(dir_ + "/log", 64 * 1024);
    ZAVO_REQUIRE_SMALL_DISK(disk);
    CountingWriter log;
    log.Start(ADD_LEVEL, 0x00FFF000, pattern_.c_str(), 0);
    ASSERT_TRUE(log.WaitTaken(1));
    // The room left is the rest of the file's last page: some lines fit, the next one only in
    // part, and the rest not at all.
    ASSERT_TRUE(disk.Fill());
    constexpr int kLines = 100;
    const std::string filler(150, 'x');
    for (int i = 0; i < kLines; ++i)
        log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "line {%04d} {%s}", i, filler.c_str());
    ASSERT_TRUE(log.WaitTaken(1 + kLines));
    disk.Free();
    log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "space is back");
    log.Stop();

    // A line that fits only in part is not written at all. The lost lines are counted, and once
    // space is back, one warning with that count goes ahead of the next line: if 20 lines fit, it
    // counts 80.
    const std::vector<std::string> lines = Body(today_);
    ASSERT_GE(lines.size(), 3u);
    const std::size_t kept = lines.size() - 2;
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, static_cast<std::size_t>(kLines));
    char expected[256];
    for (std::size_t i = 0; i < kept; ++i) {
        std::snprintf(expected, sizeof expected, "[INFO] : line %04d %s", static_cast<int>(i),
                      filler.c_str());
        EXPECT_EQ(lines[i], expected);
    }
    EXPECT_EQ(lines[kept], "[WARN] : ログファイルに書き込めなかったため、" +
                               std::to_string(kLines - static_cast<int>(kept)) +
                               "件のログを破棄しました。");
    EXPECT_EQ(lines[kept + 1], "[INFO] : space is back");
    EXPECT_EQ(Lines(today_).back(), std::string("[INFO] : ") + kStop);
}

// Lines lost to a full disk when the file is close to its limit: once there is room, the limit's
// line is written, once, and nothing after it.
TEST_F(LoggerFiles, LinesLostNearTheLimitEndTheFileWithOneLimitLine) {
    zavo_test::SmallDisk disk(dir_ + "/log", 64 * 1024);
    ZAVO_REQUIRE_SMALL_DISK(disk);
    // The file ends at a page of the disk, so that a full disk takes none of the lines after it;
    // the limit leaves room for one short line more.
    constexpr std::uintmax_t kEnd = 4096;
    // The limit sits 1074 bytes past the page end at kEnd, and the writes below bring the file
    // exactly to kEnd.
    constexpr std::uint64_t kLimit = kEnd + 1024 + 50;
    CountingWriter log(Logger::MAX_QUEUE_BYTES, kLimit);
    log.Start(ADD_LEVEL, 0x00FFF000, pattern_.c_str(), 0);
    std::size_t taken = 1;
    ASSERT_TRUE(log.WaitTaken(taken));
    auto write = [&](std::size_t fill) {
        log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "{%s}", std::string(fill, 'x').c_str());
        return log.WaitTaken(++taken);
    };
    // A line still fitted, but neither a next one nor the count of lost lines fits below the
    // room kept for the limit's line.
    ASSERT_TRUE(write(100));
    const std::uintmax_t one = fs::file_size(today_);
    ASSERT_TRUE(write(100));
    const std::uintmax_t perLine = fs::file_size(today_) - one;
    // perLine minus the text length is one record's overhead. The next fill brings the file
    // exactly to kEnd: with overhead 11 and the file at 300 bytes, it writes 3785 characters.
    const std::size_t overhead = perLine - 100;
    ASSERT_TRUE(write(kEnd - fs::file_size(today_) - overhead));
    ASSERT_EQ(fs::file_size(today_), kEnd);
    // With no free page left, the three lines that follow are lost whole.
    ASSERT_TRUE(disk.Fill());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(write(100));
    disk.Free();
    // Once space is back, neither the lost count nor another line fits below the room kept for the
    // limit line, so the file ends with that line once and the second short write adds nothing
    // after it.
    ASSERT_TRUE(write(10));
    ASSERT_TRUE(write(10));
    log.Stop();
    const std::vector<std::string> lines = Lines(today_);
    ASSERT_GE(lines.size(), 2u);
    const std::string full = "[WARN] : ログファイルのサイズが上限(" + std::to_string(kLimit) +
                             "バイト)に達したため、本日はこれ以上ログを出力しません。";
    EXPECT_EQ(lines.back(), full);
    EXPECT_NE(lines[lines.size() - 2], full);
}

TEST_F(LoggerFiles, AFileStopsAtItsLimitWithOneLineForTheRestOfTheDay) {
    constexpr std::uint64_t kLimit = 8192;
    const std::string full = "[WARN] : ログファイルのサイズが上限(8192バイト)に達したため、"
                             "本日はこれ以上ログを出力しません。";
    Logger log(Logger::MAX_QUEUE_BYTES, kLimit);
    log.Start(ADD_LEVEL, 0x00FFF000, pattern_.c_str(), 0);
    const std::string filler(100, 'x');
    for (int i = 0; i < 200; ++i)
        log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "line {%04d} {%s}", i, filler.c_str());
    log.Stop();
    const auto written = fs::file_size(today_);
    EXPECT_LE(written, kLimit);
    std::vector<std::string> lines = Lines(today_);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), std::string("[INFO] : ") + kStart);
    EXPECT_EQ(lines.back(), full) << "no stop banner after it";
    for (std::size_t i = 1; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind("[INFO] : line " + std::string(4 - std::to_string(i - 1).size(),
                                                                 '0') +
                                     std::to_string(i - 1),
                                 0),
                  0u)
            << lines[i];

    // Another run the same day adds nothing; the next day's file is written again.
    log.Start(ADD_LEVEL, 0x00FFF000, pattern_.c_str(), 0);
    log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "the same day");
    log.Stop();
    // A new run on the same day finds the file at its limit and writes nothing, not even banners.
    EXPECT_EQ(fs::file_size(today_), written);
    // On the next day the new file is written in full again, banners included.
    SetNow(At(2018, 9, 21, 0, 0, 1));
    log.Start(ADD_LEVEL, 0x00FFF000, pattern_.c_str(), 0);
    log.Write(LOG_INFO, "x.cpp", 1, "X::Y", "the next day");
    log.Stop();
    EXPECT_EQ(Lines(dir_ + "/log/ZAVO3.1-20180921.log"),
              (std::vector<std::string>{std::string("[INFO] : ") + kStart,
                                        "[INFO] : the next day",
                                        std::string("[INFO] : ") + kStop}));
}

}  // namespace
