#pragma once
// The platform settings: the choices of the stand-ins and the knobs of the tests, one "key =
// value" line each in <platform root>/settings ("#" starts a comment line; blanks around the key
// and the value do not count; the first line of a key counts). Every key is listed once below,
// with its kind, its default and what it chooses; nothing else can be asked for.
//
// A value that is empty, or not of its kind, counts as absent: the key then has its default. A
// default of "" is no value: the reader does what the meaning says for a missing line.
//   text     the value as written
//   switch   "yes", "1" or "true"; "no", "0" or "false"
//   number   decimal digits, optionally after "-", within the entry's range
//
// The file is read again whenever it changed since the last lookup (SettingsFile below), so a
// test or a user that rewrites it while a program runs is seen at the next lookup.
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/thread_annotations.h"

namespace platform {

enum class SettingKind { kText, kSwitch, kNumber };

enum class Setting {
    kUi,
    kInput,
    kWaveOut,
    kWaveOutDevice,
    kWaveOutAlsaConfig,
    kWaveOutTestClock,
    kWaveOutTestFile,
    kWaveOutTestOpen,
    kWaveOutTestStall,
    kAdmin,
    kOsVersion,
    kAudioPortFirst,
    kCertUtilAddStoreExit,
    kCertUtilAddStoreAlso,
    kCertUtilRepairStoreExit,
    kRegSvr32Exit,
    kCmdExit,
};

struct SettingEntry {
    Setting key;
    const char* name;
    SettingKind kind;
    const char* def;
    int min;  // a number's range
    int max;
    const char* meaning;
};

// The table: one entry per key, in the order of Setting.
namespace settings_table {

constexpr SettingEntry Text(Setting key, const char* name, const char* def, const char* meaning) {
    return {key, name, SettingKind::kText, def, 0, 0, meaning};
}
constexpr SettingEntry Switch(Setting key, const char* name, const char* def, const char* meaning) {
    return {key, name, SettingKind::kSwitch, def, 0, 0, meaning};
}
constexpr SettingEntry Number(Setting key, const char* name, const char* def, int min, int max,
                              const char* meaning) {
    return {key, name, SettingKind::kNumber, def, min, max, meaning};
}

inline constexpr SettingEntry kEntries[] = {
    Text(Setting::kUi, "ui", "auto",
         "the user-interface form: \"headless\"; \"desktop\", which ends the start when the "
         "session has no desktop; else the desktop form when the session has a display and a "
         "session bus (platform/ui/desktop.h)"),
    Text(Setting::kInput, "input", "evdev",
         "the game controllers: \"script\", the scripted devices of <root>/input/script.txt "
         "(platform/input/input.h); else Linux evdev"),
    Text(Setting::kWaveOut, "waveout", "alsa",
         "the sound device: \"alsa\", ALSA playback; \"test\", the test sink "
         "(platform/audio/waveout_sink.h); anything else opens no device (no driver)"),
    Text(Setting::kWaveOutDevice, "waveout.device", "default",
         "the ALSA device (\"default\" is the mixed one; \"null\" takes the audio and discards "
         "it)"),
    Text(Setting::kWaveOutAlsaConfig, "waveout.alsa.config", "",
         "an ALSA configuration file in which the device is looked up, read in place of the "
         "system's and the user's files"),
    Text(Setting::kWaveOutTestClock, "waveout.test.clock", "real",
         "the test sink's clock: \"real\", it plays at the format's byte rate by the program's "
         "clock (platform/system/clock.h); \"manual\", only when a test says so"),
    Text(Setting::kWaveOutTestFile, "waveout.test.file", "",
         "the test sink appends the bytes it plays to this file"),
    Number(Setting::kWaveOutTestOpen, "waveout.test.open", "0", INT_MIN, INT_MAX,
           "the test sink's open fails with this result code; 0: it opens"),
    Switch(Setting::kWaveOutTestStall, "waveout.test.stall", "no",
           "the test sink plays nothing: headers stay queued until a reset"),
    Switch(Setting::kAdmin, "admin", "",
           "the administrator test's answer; without it, the effective user id 0 is the "
           "administrator (a program started with \"runas\" is one in any case, "
           "platform/files/user.h)"),
    Text(Setting::kOsVersion, "os.version", "10.0",
         "the operating-system version, \"major.minor\" or \"major.minor.servicepack\"; 10.0 "
         "when not of that form (platform/system/osversion.h)"),
    Number(Setting::kAudioPortFirst, "audio.port.first", "3000", 1, 65535,
           "the UDP port the venue's audio streams search from; the start probes it once"),
    Number(Setting::kCertUtilAddStoreExit, "certutil.addstore.exit", "", 0, 255,
           "certUtil -addstore does nothing and ends with this exit code "
           "(platform/shell/systools.h)"),
    Text(Setting::kCertUtilAddStoreAlso, "certutil.addstore.also", "",
         "certUtil -addstore takes this file's certificates with the named file's, as if that "
         "file had been swapped for both"),
    Number(Setting::kCertUtilRepairStoreExit, "certutil.repairstore.exit", "", 0, 255,
           "certUtil -repairstore does nothing and ends with this exit code"),
    Number(Setting::kRegSvr32Exit, "regsvr32.exit", "", 0, 255,
           "regsvr32 does nothing and ends with this exit code"),
    Number(Setting::kCmdExit, "cmd.exit", "", 0, 255,
           "cmd does nothing and ends with this exit code"),
};

}  // namespace settings_table

inline constexpr const auto& kPlatformSettings = settings_table::kEntries;

constexpr const SettingEntry& EntryOf(Setting key) {
    return kPlatformSettings[static_cast<std::size_t>(key)];
}

namespace setting_checks {
constexpr bool InOrder() {
    for (std::size_t i = 0; i < std::size(kPlatformSettings); ++i)
        if (static_cast<std::size_t>(kPlatformSettings[i].key) != i) return false;
    return true;
}
constexpr bool NamesDiffer() {
    for (std::size_t i = 0; i < std::size(kPlatformSettings); ++i)
        for (std::size_t j = i + 1; j < std::size(kPlatformSettings); ++j)
            if (std::string_view(kPlatformSettings[i].name) == kPlatformSettings[j].name)
                return false;
    return true;
}
static_assert(InOrder(), "kPlatformSettings is in the order of Setting");
static_assert(NamesDiffer(), "every key is listed once");
}  // namespace setting_checks

// A key of kind K, checked as the program compiles: a key of another kind does not build.
template <SettingKind K>
class SettingOf {
public:
    // Not explicit: callers write the plain key.
    consteval SettingOf(Setting key) : key_(key) {
        if (EntryOf(key).kind != K) throw "this setting is of another kind";
    }
    const SettingEntry& Entry() const { return EntryOf(key_); }

private:
    Setting key_;
};

// The values of the platform root's settings file, or the defaults. A switch or a number is
// absent only when its default is "".
std::string SettingText(SettingOf<SettingKind::kText> key);
std::optional<bool> SettingSwitch(SettingOf<SettingKind::kSwitch> key);
std::optional<int> SettingNumber(SettingOf<SettingKind::kNumber> key);

// A settings file's lines, kept between lookups and read again when the file may have changed:
// it is another file (path, device, inode), its size, modification or change time differ from
// the last read, or it was changed less than `settle` before that read. The last rule is for
// the file system's coarse time stamps: a second write within the same clock tick leaves the
// times as they were, so a file so young is read at every lookup until it is older.
class SettingsFile {
public:
    // Longer than the time-stamp tick of any file system the root may be on (one second at
    // most: ext3, some network file systems).
    static constexpr std::chrono::milliseconds kSettle{2000};
    // A file larger than this, or anything but a regular file (a FIFO, a device, a folder), is
    // read as empty, unread: a lookup never waits on what stands in the file's place.
    static constexpr std::size_t kFileLimit = 64 * 1024;

    explicit SettingsFile(std::chrono::nanoseconds settle = kSettle) : settle_(settle) {}

    // The one of the platform root (<root>/settings).
    static SettingsFile& Platform();

    // The value of the entry's key in the file at `path`; empty when the file has no such line
    // or cannot be read.
    std::string Value(const std::string& path, const SettingEntry& entry);
    // The same for any key, and how many times a file was read.
    std::string ValueForTest(const std::string& path, std::string_view name);
    int ReadsForTest();

private:
    struct Stamp {
        bool exists = false;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    static Stamp StampOf(const std::string& path);
    void Read() REQUIRES(mutex_);

    std::string Lookup(const std::string& path, std::string_view name);

    const std::chrono::nanoseconds settle_;
    Mutex mutex_;
    std::string path_ GUARDED_BY(mutex_);
    Stamp stamp_ GUARDED_BY(mutex_);
    bool settled_ GUARDED_BY(mutex_) = false;
    std::map<std::string, std::string, std::less<>> values_ GUARDED_BY(mutex_);
    int reads_ GUARDED_BY(mutex_) = 0;
};

}  // namespace platform
