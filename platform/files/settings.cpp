/*
 * Answers the platform settings through one cached reader. SettingText, SettingSwitch and
 * SettingNumber ask SettingsFile::Platform() for the key's written value in <root>/settings, parse
 * it by the key's kind, and fall back to the entry's default parsed the same way. Lookup runs
 * under the mutex and compares the file's stat stamp with the one from the last read. It reads the
 * file again only when the stamp differs or the last read came too soon after a change; Read fills
 * values_, keeping the first line of each key.
 */
#include "platform/files/settings.h"

#include <sys/stat.h>

#include <sstream>

#include "platform/files/fs.h"
#include "platform/files/paths.h"

namespace platform {
namespace {

std::string Trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::int64_t Nanoseconds(const timespec& t) {
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::optional<bool> ParseSwitch(std::string_view value) {
    if (value == "yes" || value == "1" || value == "true") return true;
    if (value == "no" || value == "0" || value == "false") return false;
    return std::nullopt;
}

// Accepts an optional leading "-" and then digits only; the guard keeps n at most INT_MAX + 1, so
// n * 10 never overflows. Example: "-2147483648" reaches 2147483648, passes the guard and becomes
// INT_MIN; "2147483648" also passes the guard but fails a max of INT_MAX.
std::optional<int> ParseNumber(std::string_view value, int min, int max) {
    const bool negative = !value.empty() && value.front() == '-';
    if (negative) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::int64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
        if (n > std::int64_t(INT_MAX) + 1) return std::nullopt;  // out of any range
    }
    if (negative) n = -n;
    if (n < min || n > max) return std::nullopt;
    return static_cast<int>(n);
}

// The value as the platform root's file writes it; empty when absent.
std::string Written(const SettingEntry& entry) {
    return SettingsFile::Platform().Value(PlatformRoot() + "/settings", entry);
}

}  // namespace

std::string SettingText(SettingOf<SettingKind::kText> key) {
    std::string value = Written(key.Entry());
    // An empty written value counts as absent; a default of "" then gives "", which the caller
    // takes as no value.
    return value.empty() ? key.Entry().def : value;
}

std::optional<bool> SettingSwitch(SettingOf<SettingKind::kSwitch> key) {
    // A written value that is not a switch, such as "maybe", falls to the default; the default ""
    // of "admin" then gives nullopt.
    if (auto value = ParseSwitch(Written(key.Entry()))) return value;
    return ParseSwitch(key.Entry().def);
}

std::optional<int> SettingNumber(SettingOf<SettingKind::kNumber> key) {
    const SettingEntry& entry = key.Entry();
    if (auto n = ParseNumber(Written(entry), entry.min, entry.max)) return n;
    return ParseNumber(entry.def, entry.min, entry.max);
}

SettingsFile& SettingsFile::Platform() {
    static auto* file = new SettingsFile;  // threads may outlive main
    return *file;
}

std::string SettingsFile::Value(const std::string& path, const SettingEntry& entry) {
    return Lookup(path, entry.name);
}

std::string SettingsFile::ValueForTest(const std::string& path, std::string_view name) {
    return Lookup(path, name);
}

int SettingsFile::ReadsForTest() {
    MutexLock lock(mutex_);
    return reads_;
}

SettingsFile::Stamp SettingsFile::StampOf(const std::string& path) {
    struct stat st {};
    // A missing or unreadable file gives the default Stamp, which equals every other such stamp,
    // so the empty result stays cached until the file appears.
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true,
            static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size),
            Nanoseconds(st.st_mtim),
            Nanoseconds(st.st_ctim)};
}

void SettingsFile::Read() {
    // Counts every attempt, also one that reads nothing; the caller has already cleared values_,
    // so a file that is too large or not regular leaves no values.
    ++reads_;
    std::string text;
    if (fs::ReadRegularFile(path_, text, kFileLimit) != fs::ReadResult::Read) return;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        values_.emplace(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));  // the first counts
    }
}

std::string SettingsFile::Lookup(const std::string& path, std::string_view name) {
    MutexLock lock(mutex_);
    // Taken before the file's times: a write after them is stamped no earlier than one tick
    // before this.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const Stamp stamp = StampOf(path);
    if (!settled_ || path != path_ || !(stamp == stamp_)) {
        path_ = path;
        stamp_ = stamp;
        // Example with the 2 s default: with now at 100.0 s, a change at 99.5 s is not before 98.0
        // s, so the next lookup reads again even with an equal stamp; a change at 97 s settles it.
        settled_ = !stamp.exists || stamp.changedNs < now - settle_.count();
        values_.clear();
        if (stamp.exists) Read();
    }
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
}

}  // namespace platform
