/*
 * Reads "key: value" lines from a file or a text into a map and answers typed lookups. Both
 * loaders hand the text to ParseLines, which cuts it at line feeds and passes each line to Parse;
 * Parse stores the value, putting "./" values under the module's folder, and counts lines for the
 * log. The first Config constructed becomes Instance, which the static Read functions consult,
 * falling back to the setting's default without it.
 */
#include "core/Config.h"

#include <climits>
#include <cstdlib>

#include "core/Logger.h"
#include "platform/files/fs.h"
#include "platform/process/module.h"

Config* Config::Instance = nullptr;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr const char* kFile = "Config.cpp";
// The line numbers these three lines carry in the log are fixed: readers of the log know them.
constexpr int kLineFileMissing = 87;
constexpr int kLineNoColon = 123;
constexpr int kLineStored = 161;

// "./x" and ".\\x" are under the folder; anything else stays as it is.
std::string UnderFolder(std::string_view value, std::string_view folder) {
    // The dot is dropped and the slash kept: with folder /opt/app, "./log" becomes "/opt/app/log";
    // "../x" stays.
    if (!value.starts_with("./") && !value.starts_with(".\\")) return std::string(value);
    std::string out(folder);
    out.append(value.substr(1));
    return out;
}

bool IsBlank(unsigned char c) { return c >= 0x01 && c <= 0x20; }
// Bytes from 0x80 are not bare, so an unquoted value ends at the first non-ASCII byte.
bool IsBare(unsigned char c) { return c >= 0x21 && c <= 0x7F; }

std::string_view SkipByteOrderMark(std::string_view text) {
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    return text;
}

// strtoll with the base, clamped to the 32-bit range. The text is copied so that a value with
// an inner NUL is read only up to it, as the C conversion would.
int ToInt(const std::string& text, int base) {
    // Text that is not a number reads as 0; "1FFFFFFFF" at base 16 clamps to INT_MAX.
    const long long v = std::strtoll(text.c_str(), nullptr, base);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

// Only a Config made while no Instance is set takes that place; a later one works alone.
Config::Config() : moduleDir(platform::ModuleDirectory()) {
    if (Instance == nullptr) Instance = this;
}

Config::~Config() {
    if (Instance == this) Instance = nullptr;
}

bool Config::LoadFromText(std::string_view text) {
    ParseLines(text, false);
    return true;
}

bool Config::LoadFromFile(std::string_view path) {
    using platform::fs::ReadResult;
    std::string content;
    // A file that is not regular or too large is recorded in refusedFiles and warned; any other
    // failure, such as a missing file, gives only a debug line.
    const ReadResult read = platform::fs::ReadRegularFile(path, content, kFileLimit);
    if (read == ReadResult::NotRegular || read == ReadResult::TooLarge) {
        refusedFiles.push_back({std::string(path), read == ReadResult::TooLarge});
        LogRefusal(refusedFiles.back());
        return false;
    }
    if (read != ReadResult::Read) {
        ZAVO_LOG_AT(LOG_DEBUG, kFile, kLineFileMissing, "Config::LoadFromFile",
                    "設定ファイルが見つかりません:{%s}", path);
        return false;
    }
    ParseLines(content, true);
    return true;
}

void Config::LogRefusal(const RefusedFile& file) {
    if (file.tooLarge)
        ZAVO_LOG(LOG_WARN, "Config::LoadFromFile",
                 "設定ファイルが{%d}バイトを超えているため、読み込みません:{%s}",
                 static_cast<int>(kFileLimit), file.path);
    else
        ZAVO_LOG(LOG_WARN, "Config::LoadFromFile",
                 "設定ファイルが通常のファイルではないため、読み込みません:{%s}", file.path);
}

void Config::ReportRefusedFiles() const {
    // Warns again about every file refused so far, in the order refused.
    for (const RefusedFile& file : refusedFiles) LogRefusal(file);
}

void Config::ParseLines(std::string_view text, bool textMode) {
    // Line numbers start afresh with each text loaded.
    lineCount = 0;
    text = SkipByteOrderMark(text);
    for (;;) {
        const std::size_t lf = text.find('\n');
        if (lf == std::string_view::npos) {
            // In text mode an empty piece after the last line feed is still parsed, which only
            // counts a line.
            if (textMode || !text.empty()) Parse(text);
            break;
        }
        std::string_view line = text.substr(0, lf);
        // Without text mode the CR stays, but as a blank it ends an unquoted value anyway.
        if (textMode && line.ends_with('\r')) line.remove_suffix(1);
        Parse(line);
        text.remove_prefix(lf + 1);
    }
}

bool Config::Parse(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && IsBlank(static_cast<unsigned char>(line[i]))) ++i;
    const std::string_view rest = line.substr(i);
    if (rest.empty() || rest[0] == '#' || rest.starts_with("//")) {
        ++lineCount;
        return true;
    }

    const std::size_t colon = rest.find(':');
    // A line without a colon is warned with its 1-based number and skipped; the count still moves
    // on.
    if (colon == std::string_view::npos) {
        ZAVO_LOG_AT(LOG_WARN, kFile, kLineNoColon, "Config::Parse",
                    "設定情報の定義内容に誤り({%d}行目):{%s}", lineCount + 1, rest);
        ++lineCount;
        return false;
    }

    // The key ends at the first colon, so a value may hold colons; an empty key is stored like any
    // other.
    std::string_view key = rest.substr(0, colon);
    while (!key.empty() && IsBlank(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);

    std::string_view after = rest.substr(colon + 1);
    std::size_t v = 0;
    while (v < after.size() && IsBlank(static_cast<unsigned char>(after[v]))) ++v;
    after.remove_prefix(v);

    std::string_view value;
    // A quoted value may hold blanks, # and //; anything after the closing quote is ignored.
    if (!after.empty() && (after[0] == '"' || after[0] == '\'')) {
        const std::string_view inner = after.substr(1);
        const std::size_t close = inner.find(after[0]);
        if (close != std::string_view::npos) {
            value = inner.substr(0, close);
        } else {
            // Unclosed, the rest of the line is taken minus trailing blanks and non-ASCII bytes.
            value = inner;
            while (!value.empty() && !IsBare(static_cast<unsigned char>(value.back())))
                value.remove_suffix(1);
        }
    } else {
        std::size_t n = 0;
        while (n < after.size() && IsBare(static_cast<unsigned char>(after[n])) &&
               after[n] != '#' && !after.substr(n).starts_with("//"))
            ++n;
        value = after.substr(0, n);
    }

    // A repeated key replaces the earlier value.
    std::string& slot = values[std::string(key)];
    slot = UnderFolder(value, moduleDir);
    ++lineCount;
    ZAVO_LOG_AT(LOG_DEBUG, kFile, kLineStored, "Config::Parse", "設定情報({%d}行目):{%s}={%s}",
                lineCount, key, slot);
    return true;
}

std::optional<std::string> Config::GetString(const char* key, const char* def) const {
    // A stored value, even an empty one, wins over def; with neither, the result is empty.
    auto it = key ? values.find(key) : values.end();
    if (it != values.end()) return it->second;
    if (def) return std::string(def);
    return std::nullopt;
}

int Config::GetInt(const char* key, int def) const {
    auto it = key ? values.find(key) : values.end();
    if (it == values.end()) return def;
    const std::string& v = it->second;
    // Only a 0x or 0b prefix changes the base: "012" reads as decimal 12, "0b101" as 5.
    if (v.size() >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) return ToInt(v.substr(2), 16);
    if (v.size() >= 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) return ToInt(v.substr(2), 2);
    return ToInt(v, 10);
}

std::vector<std::string> Config::GetList(std::string_view name) const {
    std::vector<std::string> list;
    // The list stops at the first missing index: with [0] and [2] set, only [0] is returned.
    for (int i = 0;; ++i) {
        auto it = values.find(ListKey(name, i));
        if (it == values.end()) return list;
        list.push_back(it->second);
    }
}

std::string Config::ListKey(std::string_view name, int index) {
    std::string key(name);
    key.append("[").append(std::to_string(index)).append("]");
    return key;
}

int Config::Read(const IntSetting& setting) {
    const int value = Instance ? Instance->GetInt(setting.key, setting.def) : setting.def;
    if (value >= setting.min && value <= setting.max) return value;
    // Out of range, the nearer bound is used and warned: with min 10 and max 60000, 5 gives 10.
    const int used = value < setting.min ? setting.min : setting.max;
    ZAVO_LOG(LOG_WARN, "Config::Read",
             "設定値が範囲外です({%s}:{%d})。{%d}から{%d}の範囲の{%d}を使用します。", setting.key,
             value, setting.min, setting.max, used);
    return used;
}

std::string Config::Read(const TextSetting& setting, const std::string& programDir) {
    if (Instance)
        if (std::optional<std::string> v = Instance->GetString(setting.key)) return *v;
    return UnderFolder(setting.def ? setting.def : "", programDir);
}
