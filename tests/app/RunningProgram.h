#pragma once
// The real program, copied into a session of its own: its log, its journal, its listening port,
// the script of answers and the requests to its icon.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "ProgramFixture.h"
#include "platform/registry/registry.h"

namespace program_test {

namespace fs = std::filesystem;

inline const char* const kStarted = "ZAVO3.1 開始します。";
inline const char* const kEnding = "ZAVO3.1 終了します。";
inline const char* const kStopBanner = "******************** ログ出力 終了 ********************";
inline const char* const kZoneMap =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap";
inline const char* const kListening = "WebSocket の待ち受けを開始しました。";

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        session.Enter();
        exe = session.Install(ZAVO_PROGRAM, session.InstallDir(), "ZAVO3.1.exe");
        Setting(exe.parent_path(), "");
    }

    // The ".setting" file beside the program in `dir`: the endpoint on a port the system
    // chooses (tests run side by side), debug lines in the log, then `extra`.
    static void Setting(const fs::path& dir, const std::string& extra) {
        testenv::WriteFile(dir / "ZAVO3.1.setting",
                           "websocket.server.port: 0\nlogger.level: 0x00FFFF00\n" + extra);
    }
    // A copy of the program in `dir` under the session's root, with the default ".setting".
    fs::path InstallCopy(const std::string& dir) {
        auto program = session.Install(ZAVO_PROGRAM, session.Root() / dir, "ZAVO3.1.exe");
        Setting(program.parent_path(), "");
        return program;
    }

    // The port the last start in `dir` listens on (its log says it); 0 when none did.
    int ListeningPort(const fs::path& dir) const {
        const std::string mark = " ポート:";
        const std::string log = Log(dir);
        const auto at = log.rfind(mark);
        if (at == std::string::npos) return 0;
        return std::atoi(log.c_str() + at + mark.size());
    }
    // Waits until the program in `dir` listens (a start after `after` listening lines).
    int WaitListening(const fs::path& dir, std::size_t after = 0) {
        int port = 0;
        testenv::WaitUntil(
            [&] {
                if (Count(Log(dir), kListening) <= after) return false;
                port = ListeningPort(dir);
                return port != 0;
            },
            10000);
        return port;
    }

    // Journal lines that contain every one of `parts`.
    std::size_t JournalCount(const std::vector<std::string>& parts) const {
        std::size_t n = 0;
        for (const std::string& line : JournalLines()) {
            bool all = true;
            for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
            if (all) ++n;
        }
        return n;
    }
    bool WaitJournal(const std::vector<std::string>& parts, std::size_t count = 1) const {
        return testenv::WaitUntil([&] { return JournalCount(parts) >= count; }, 10000);
    }
    std::vector<std::string> JournalLines() const {
        std::vector<std::string> out;
        std::string text = Journal();
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(pos, end - pos));
            pos = end + 1;
        }
        return out;
    }

    // The user's Internet zone-map settings, which a page's plain request changes.
    static std::string ZoneMap() {
        return platform::DumpRegistryKeyForTest(platform::HKEY_CURRENT_USER, kZoneMap);
    }
    static void SetZoneValue(const char* name, std::uint32_t value) {
        platform::HKEY key = nullptr;
        ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_CURRENT_USER, kZoneMap,
                                           platform::KEY_ALL_ACCESS, &key, nullptr),
                  platform::ERROR_SUCCESS);
        platform::RegSetValueEx(key, name, platform::REG_DWORD, &value, 4);
        platform::RegCloseKey(key);
    }

    // Answers for the next questions (the script), and requests to the running icon.
    void Script(const std::string& text) const {
        Replace(session.PlatformRoot() / "ui/script.txt", text);
    }
    void Control(const std::string& text) const {
        Replace(session.PlatformRoot() / "ui/control.txt", text);
    }
    static void Replace(const fs::path& path, const std::string& text) {
        testenv::WriteFile(path.string() + ".new", text);
        fs::rename(path.string() + ".new", path);
    }

    // The day's log files of the program in `dir`, oldest first: a run may pass midnight.
    static std::vector<fs::path> LogFiles(const fs::path& dir) {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir / "log", ec)) {
            std::string name = e.path().filename().string();
            if (name.size() == 20 && name.rfind("ZAVO3.1-", 0) == 0 &&
                name.compare(16, 4, ".log") == 0)
                out.push_back(e.path());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string Log(const fs::path& dir) const {
        std::string text;
        for (const auto& f : LogFiles(dir)) text += testenv::ReadFile(f);
        return text;
    }
    std::string Journal() const { return testenv::ReadFile(session.Journal()); }
    // Waits until the log in `dir` holds `text` `count` times or more. The log is written on a
    // thread of its own, so a line may come after what a test saw of the event it tells.
    bool WaitLog(const fs::path& dir, const std::string& text, std::size_t count = 1) const {
        return testenv::WaitUntil([&] { return Count(Log(dir), text) >= count; }, 20000);
    }

    // Starts a copy and waits until its start line is in the log.
    void StartRunning(testenv::Child& c, const fs::path& program,
                      const std::vector<std::string>& args = {}) {
        std::size_t before = Count(Log(program.parent_path()), kStarted);
        ASSERT_TRUE(session.Start(c, program, args));
        ASSERT_TRUE(testenv::WaitUntil(
            [&] { return Count(Log(program.parent_path()), kStarted) > before; }, 10000))
            << "the program did not start";
    }

    // True once `pid` holds an exclusive file lock (the kernel's list of locks).
    static bool HoldsExclusiveLock(int pid) {
        std::istringstream locks(testenv::ReadFile("/proc/locks"));
        std::string line;
        while (std::getline(locks, line)) {
            std::istringstream f(line);
            std::string number, kind, mode, access;
            int owner = 0;
            if (f >> number >> kind >> mode >> access >> owner && kind == "FLOCK" &&
                access == "WRITE" && owner == pid)
                return true;
        }
        return false;
    }

    static std::size_t Count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }

    // The log's lines without their CR LF ends.
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> out;
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto end = text.find("\r\n", pos);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(pos, end - pos));
            pos = end + 2;
        }
        return out;
    }

    // The last lines of a run: TLS, the program and the log end, in this order.
    void ExpectOrderlyEnd(const fs::path& dir) {
        auto lines = Lines(Log(dir));
        ASSERT_GE(lines.size(), 3u);
        EXPECT_NE(lines[lines.size() - 3].find("OpenSSL 終了しました。"), std::string::npos)
            << lines[lines.size() - 3];
        EXPECT_NE(lines[lines.size() - 2].find(kEnding), std::string::npos)
            << lines[lines.size() - 2];
        EXPECT_NE(lines.back().find(kStopBanner), std::string::npos) << lines.back();
    }

    // Ends a running copy with `sig`: exit code 0 and its shutdown lines last in the log of `dir`.
    void EndInOrder(testenv::Child& c, int sig, const fs::path& dir) {
        c.Signal(sig);
        ASSERT_TRUE(c.Wait(10000));
        EXPECT_TRUE(c.Exited());
        EXPECT_EQ(c.ExitCode(), 0);
        ExpectOrderlyEnd(dir);
    }

    testenv::Session session;
    fs::path exe;
};

}  // namespace program_test
