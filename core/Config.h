#pragma once
// The key-value store of the settings, filled from "key: value" lines with comments.
#include <climits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A configuration key as its module reads it. Each module lists its keys once, with the value the
// code uses when the key is absent and, for a number, the range the module accepts.
struct IntSetting {
    const char* key;
    int def;
    int min = INT_MIN;
    int max = INT_MAX;
};
struct TextSetting {
    const char* key;
    // A default that starts with "./" is under the program's folder, as a value so written is.
    const char* def;
};

class Config {
public:
    // The first Config constructed; cleared by its destructor.
    static Config* Instance;
    // The largest settings file that is read; a larger one is refused whole.
    static constexpr std::size_t kFileLimit = 1u << 20;

    Config();
    virtual ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Every line of the text (split at LF; a CR stays in its line). One leading UTF-8
    // byte-order mark is skipped. Keys not named keep their values. Always true.
    bool LoadFromText(std::string_view text);
    // The lines of the file, read as text (a CR before each LF is dropped); false, with nothing
    // changed, when the file cannot be opened or is refused. Anything but a regular file of at
    // most kFileLimit bytes is refused unread (a FIFO is never waited on), with a WARN line.
    bool LoadFromFile(std::string_view path);
    // The WARN lines of the files refused so far, once more: the start-up reads its settings
    // before its log runs.
    void ReportRefusedFiles() const;
    // One line: true for a comment or a stored entry, false for a line without a colon.
    bool Parse(std::string_view line);

    // A copy of the value; def (absent when null) when the key is absent.
    std::optional<std::string> GetString(const char* key, const char* def = nullptr) const;
    // The value as a number ("0x" hexadecimal, "0b" binary, else decimal), clamped to the
    // 32-bit range; def when the key is absent.
    int GetInt(const char* key, int def) const;
    // The indexed list `name`: the values of "name[0]", "name[1]", ... up to the first index
    // that is missing. An empty value is an entry of the list, not its end.
    std::vector<std::string> GetList(std::string_view name) const;
    // The key of one entry of an indexed list: "name[index]".
    static std::string ListKey(std::string_view name, int index);

    // A setting from the process-wide configuration, the code default when the key is absent or
    // no configuration exists. A number outside its range is clamped, with a WARN line.
    static int Read(const IntSetting& setting);
    // `programDir` takes the place of the leading "." of a default written "./...".
    static std::string Read(const TextSetting& setting, const std::string& programDir);

protected:
    // Every piece of the text up to an LF is a line. In text mode, as a file is read, one CR
    // before each LF is dropped and the piece after the last LF is a line too, even when empty.
    void ParseLines(std::string_view text, bool textMode);

    std::string moduleDir;  // folder of the running program, no trailing separator
    std::map<std::string, std::string> values;
    int lineCount = 0;

private:
    struct RefusedFile {
        std::string path;
        bool tooLarge = false;  // else not a regular file
    };
    static void LogRefusal(const RefusedFile& file);

    std::vector<RefusedFile> refusedFiles;
};
