/*
 * Tests the platform settings file: each key reads back its table default when no line sets it,
 * text, switch and number values are parsed from "key = value" lines, SettingsFile reads a file
 * again only after it changes, and only a regular file within kFileLimit bytes is read. Each test
 * enters a fresh testenv::Session, and SettingsTest::Settings writes the file under its platform
 * root, where the platform::Setting* readers look. Shown turns any key into one comparable string,
 * so case tables can pair a file text with a reader and an expected text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "../app/ProgramFixture.h"
#include "platform/files/settings.h"

namespace {

namespace fs = std::filesystem;
using platform::Setting;
using platform::SettingKind;

// A key's value as text, whatever its kind: "" when it has none.
template <Setting S>
std::string Shown() {
    // The kind comes from the key's table entry at compile time, so only the reader for that kind
    // is instantiated; kAdmin, a switch, goes through SettingSwitch.
    constexpr SettingKind kind = platform::EntryOf(S).kind;
    if constexpr (kind == SettingKind::kText) {
        return platform::SettingText(S);
    } else if constexpr (kind == SettingKind::kSwitch) {
        const auto value = platform::SettingSwitch(S);
        // An empty optional means the key has no value at all and shows as ""; a set switch shows
        // as yes or no, so "admin = 1" and "admin = true" both show as yes.
        return !value ? "" : *value ? "yes" : "no";
    } else {
        const auto value = platform::SettingNumber(S);
        // std::to_string prints the parsed number, so a written 00080 shows as 80.
        return value ? std::to_string(*value) : "";
    }
}

using Reader = std::string (*)();

// Expands to one Shown instantiation per index 0..N-1, so readers[i] reads the key whose enum
// value is i; the test relies on this when it indexes by entry.key.
template <std::size_t... I>
std::vector<Reader> Readers(std::index_sequence<I...>) {
    return {&Shown<static_cast<Setting>(I)>...};
}

class SettingsTest : public ::testing::Test {
protected:
    // Each test starts inside a fresh session, whose platform root is where Settings writes.
    void SetUp() override { session.Enter(); }
    void Settings(const std::string& text) const {
        testenv::WriteFile(session.PlatformRoot() / "settings", text);
    }
    testenv::Session session;
};

TEST_F(SettingsTest, EveryKeyWithoutALineHasItsDefault) {
    const auto readers =
        Readers(std::make_index_sequence<std::size(platform::kPlatformSettings)>());
    // Three ways to have no line for any key: an empty file, a file holding only a comment, and no
    // file at all, which nullptr stands for.
    for (const char* text : std::vector<const char*>{"", "# nothing but a comment\n", nullptr}) {
        if (text)
            Settings(text);
        else
            fs::remove(session.PlatformRoot() / "settings");
        for (const auto& entry : platform::kPlatformSettings) {
            // Shown as written, so a default that its kind does not take shows here.
            EXPECT_EQ(readers[static_cast<std::size_t>(entry.key)](), entry.def)
                << entry.name << " with " << (text ? text : "no file");
        }
    }
}

// The text cases show the line rules: spaces, tabs and a carriage return around key and value are
// trimmed, only the first '=' splits, and the first line for a key wins even with an empty value,
// which then leaves the default instead of taking the later line. Lines starting with '#', lacking
// '=', or naming a longer or shorter key are ignored.
TEST_F(SettingsTest, ValuesOfEachKindAreReadAsWrittenElseTheDefaultHolds) {
    // Switches are case-sensitive ("Yes" is not yes) and an unknown word leaves the default: none
    // for kAdmin, no for kWaveOutTestStall. Numbers take plain decimal digits within the key's
    // range. kAudioPortFirst takes 1..65535 and falls back to 3000, kCmdExit takes 0..255 and has
    // no default, and kWaveOutTestOpen takes the signed 32-bit range, minus sign included, and
    // falls back to 0.
    struct Case {
        const char* file;
        Reader read;
        const char* expected;
    } cases[] = {
        // Text, and the lines of the file.
        {"waveout.device = hw:1\n", &Shown<Setting::kWaveOutDevice>, "hw:1"},
        {"  waveout.device=  a b \t\r\n", &Shown<Setting::kWaveOutDevice>, "a b"},
        {"waveout.device = a = b\n", &Shown<Setting::kWaveOutDevice>, "a = b"},
        {"waveout.device = a\nwaveout.device = b\n", &Shown<Setting::kWaveOutDevice>, "a"},
        {"waveout.device =\nwaveout.device = b\n", &Shown<Setting::kWaveOutDevice>, "default"},
        {"# waveout.device = x\n", &Shown<Setting::kWaveOutDevice>, "default"},
        {"waveout.device x\n", &Shown<Setting::kWaveOutDevice>, "default"},
        {"waveout.devices = x\nwaveout = test\n", &Shown<Setting::kWaveOutDevice>, "default"},
        {"ui = Desktop\n", &Shown<Setting::kUi>, "Desktop"},
        {"waveout.test.file = /tmp/a b", &Shown<Setting::kWaveOutTestFile>, "/tmp/a b"},
        // Switches: without a default, and with one.
        {"admin = yes\n", &Shown<Setting::kAdmin>, "yes"},
        {"admin = 1\n", &Shown<Setting::kAdmin>, "yes"},
        {"admin = true\n", &Shown<Setting::kAdmin>, "yes"},
        {"admin = no\n", &Shown<Setting::kAdmin>, "no"},
        {"admin = 0\n", &Shown<Setting::kAdmin>, "no"},
        {"admin = false\n", &Shown<Setting::kAdmin>, "no"},
        {"admin = Yes\n", &Shown<Setting::kAdmin>, ""},
        {"admin = maybe\n", &Shown<Setting::kAdmin>, ""},
        {"waveout.test.stall = true\n", &Shown<Setting::kWaveOutTestStall>, "yes"},
        {"waveout.test.stall = maybe\n", &Shown<Setting::kWaveOutTestStall>, "no"},
        // Numbers: decimal digits within the range, else the default (or none).
        {"audio.port.first = 4000\n", &Shown<Setting::kAudioPortFirst>, "4000"},
        {"audio.port.first = 1\n", &Shown<Setting::kAudioPortFirst>, "1"},
        {"audio.port.first = 65535\n", &Shown<Setting::kAudioPortFirst>, "65535"},
        {"audio.port.first = 00080\n", &Shown<Setting::kAudioPortFirst>, "80"},
        {"audio.port.first = 0\n", &Shown<Setting::kAudioPortFirst>, "3000"},
        {"audio.port.first = 65536\n", &Shown<Setting::kAudioPortFirst>, "3000"},
        {"audio.port.first = -80\n", &Shown<Setting::kAudioPortFirst>, "3000"},
        {"audio.port.first = +80\n", &Shown<Setting::kAudioPortFirst>, "3000"},
        {"audio.port.first = 80x\n", &Shown<Setting::kAudioPortFirst>, "3000"},
        {"audio.port.first = 8 0\n", &Shown<Setting::kAudioPortFirst>, "3000"},
        {"audio.port.first = 0x50\n", &Shown<Setting::kAudioPortFirst>, "3000"},
        {"cmd.exit = 0\n", &Shown<Setting::kCmdExit>, "0"},
        {"cmd.exit = 255\n", &Shown<Setting::kCmdExit>, "255"},
        {"cmd.exit = 256\n", &Shown<Setting::kCmdExit>, ""},
        {"cmd.exit = -1\n", &Shown<Setting::kCmdExit>, ""},
        {"cmd.exit = -\n", &Shown<Setting::kCmdExit>, ""},
        {"waveout.test.open = -7\n", &Shown<Setting::kWaveOutTestOpen>, "-7"},
        {"waveout.test.open = 2147483647\n", &Shown<Setting::kWaveOutTestOpen>, "2147483647"},
        {"waveout.test.open = -2147483648\n", &Shown<Setting::kWaveOutTestOpen>, "-2147483648"},
        {"waveout.test.open = 2147483648\n", &Shown<Setting::kWaveOutTestOpen>, "0"},
        {"waveout.test.open = 99999999999999999999\n", &Shown<Setting::kWaveOutTestOpen>, "0"},
    };
    // Each case overwrites the whole file, so no line from an earlier case carries over.
    for (const auto& c : cases) {
        Settings(c.file);
        EXPECT_EQ(c.read(), c.expected) << c.file;
    }
}

// Rewrites the file in place: same inode, and within one time-stamp tick the same times.
void Rewrite(const fs::path& file, const std::string& text) { testenv::WriteFile(file, text); }
// Writes a new file over it.
void Replace(const fs::path& file, const std::string& text) {
    // Writing under a side name and renaming gives the settings path a new inode, so the change
    // can be seen even when size and times match.
    testenv::WriteFile(file.string() + ".new", text);
    fs::rename(file.string() + ".new", file);
}

TEST_F(SettingsTest, AFileIsReadAgainOnlyWhenItChanged) {
    const fs::path file = session.PlatformRoot() / "settings";
    const fs::path other = session.PlatformRoot() / "other";
    // Value returns the raw text after '=', not the parsed switch, which is why the steps expect
    // "1" and "true" rather than yes.
    const auto& admin = platform::EntryOf(Setting::kAdmin);
    // Without the settle time, a file is old at once: only a visible change reads it again.
    platform::SettingsFile settings(std::chrono::nanoseconds(0));
    // Each step may write a file, then looks the key up three times; reads is the running total of
    // real reads, so a step that adds one proves three lookups cost one read.
    struct Step {
        void (*write)(const fs::path&, const std::string&);  // null: the file is removed
        const fs::path* path;
        const char* text;
        const char* expected;
        int reads;
    } steps[] = {
        {&Rewrite, &file, "admin = yes\n", "yes", 1},
        {nullptr, &file, nullptr, "yes", 1},  // unchanged
        {&Rewrite, &file, "admin = no\n", "no", 2},
        {&Replace, &file, "admin = 1\n", "1", 3},
        {&Replace, &file, "admin = 0\n", "0", 4},  // same size, another file
        {&Rewrite, &other, "admin = true\n", "true", 5},
        {&Rewrite, &other, "admin = false\n", "false", 6},
        {&Rewrite, &other, "admin = false\n# more\n", "false", 7},
    };
    for (const auto& s : steps) {
        if (s.write) s.write(*s.path, s.text);
        // The three lookups in a row must together cause at most the one read that the step's
        // total allows.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(settings.Value(s.path->string(), admin), s.expected);
        EXPECT_EQ(settings.ReadsForTest(), s.reads) << s.path->string() << ": " << s.expected;
    }
    fs::remove(file);
    // A removed file gives an empty value without counting a read, and the second lookup shows its
    // absence is not read either.
    EXPECT_EQ(settings.Value(file.string(), admin), "");
    EXPECT_EQ(settings.Value(file.string(), admin), "");
    EXPECT_EQ(settings.ReadsForTest(), 7);  // a missing file is not read
    // Once the file is back, it is read again and the total goes from 7 to 8.
    Rewrite(file, "admin = yes\n");
    EXPECT_EQ(settings.Value(file.string(), admin), "yes");
    EXPECT_EQ(settings.ReadsForTest(), 8);
}

TEST_F(SettingsTest, AFileRewrittenRightAfterItsReadIsReadAgain) {
    const fs::path file = session.PlatformRoot() / "settings";
    auto& settings = platform::SettingsFile::Platform();
    // Same size, same inode, and mostly the same time stamps as the text before.
    for (int i = 0; i < 20; ++i) {
        const bool yes = i % 2 == 0;
        // The trailing space in the "no" text makes both texts 12 bytes, so neither size nor inode
        // tells the two writes apart.
        Rewrite(file, yes ? "admin = yes\n" : "admin = no \n");
        EXPECT_EQ(platform::SettingSwitch(Setting::kAdmin), yes) << i;
        // The shared Platform() instance must give the same raw text for the key that
        // SettingSwitch just parsed.
        EXPECT_EQ(settings.ValueForTest(file.string(), "admin"), yes ? "yes" : "no") << i;
    }
}

// Only a regular file of at most kFileLimit bytes is read. Whatever else stands in its place is
// read as empty at once: a FIFO without a writer would otherwise hold the start for ever.
TEST_F(SettingsTest, OnlyARegularFileWithinTheLimitIsRead) {
    const fs::path file = session.PlatformRoot() / "settings";
    const std::string line = "admin = yes\n";
    const std::size_t limit = platform::SettingsFile::kFileLimit;
    // The padded cases are the admin line plus '#' filler: exactly kFileLimit bytes still reads
    // yes, one byte more reads as empty, so the limit is inclusive.
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* expected;
    } cases[] = {
        {"at the limit",
         [&] { testenv::WriteFile(file, line + std::string(limit - line.size(), '#')); }, "yes"},
        {"beyond the limit",
         [&] { testenv::WriteFile(file, line + std::string(limit + 1 - line.size(), '#')); }, ""},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, ""},
        {"a folder", [&] { fs::create_directory(file); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all clears whatever the previous case left, the folder included, before the next
        // one is made.
        fs::remove_all(file);
        c.make();
        // A fresh instance for each case, so no cached value from the previous case is reused.
        platform::SettingsFile settings(std::chrono::nanoseconds(0));
        // The lookup runs on its own thread, so a blocking open shows up as a timeout instead of
        // hanging the whole test.
        auto value = std::async(std::launch::async, [&] {
            return settings.Value(file.string(), platform::EntryOf(Setting::kAdmin));
        });
        if (value.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the lookup waits on what is in the file's place";
            // A writer that comes and goes lets the blocked open return.
            const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        // get waits for the lookup to finish, so the value is checked even after a forced release.
        EXPECT_EQ(value.get(), c.expected);
    }
    fs::remove_all(file);
}

}  // namespace
