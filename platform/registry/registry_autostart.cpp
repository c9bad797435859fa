// The current user's Run key mirrored as XDG autostart entries, so that start at log-in is real.
#include <unistd.h>

#include <cstdio>
#include <map>

#include "platform/files/fs.h"
#include "platform/files/paths.h"
#include "platform/process/cmdline.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_file.h"
#include "platform/system/text.h"
#include "version_numbers.h"

namespace platform::registry {
namespace {

constexpr std::string_view kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view kMark = "X-ZAVO3-Registry=";
constexpr std::size_t kMaxEntry = 65536;

// A value name that can be a file name of its own.
bool UsableName(std::string_view name) {
    if (name.empty() || name.size() > 200 || name.front() == '.') return false;
    for (unsigned char c : name)
        // The file layer reads a backslash as a folder separator, as it reads "/".
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    return true;
}

// A desktop entry's string value: backslash, line ends and tabs escaped.
std::string EntryString(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c; break;
        }
    }
    return out;
}

// One argument of Exec: quoted when it holds a reserved character, "%" doubled.
std::string ExecArgument(std::string_view arg) {
    bool quote = arg.empty();
    std::string inner;
    for (char c : arg) {
        if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos)
            quote = true;
        if (c == '"' || c == '`' || c == '$' || c == '\\') inner += '\\';
        inner += c == '%' ? std::string("%%") : std::string(1, c);
    }
    return quote ? "\"" + inner + "\"" : inner;
}

// The text of a string value, up to its first NUL; empty for other types.
std::string TextOf(const Value& v) {
    if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return {};
    return v.data.substr(0, v.data.find('\0'));
}

std::string Entry(const std::string& name, const std::string& commandLine,
                  const std::string& root) {
    const CommandLineProgram line = ProgramOfCommandLine(commandLine);
    std::string exec = ExecArgument(line.program);
    for (const std::string& a : SplitCommandLine(line.rest)) exec += " " + ExecArgument(a);
    // What the session's list of programs shows: the product and a speaker, as the tray icon.
    return "[Desktop Entry]\nType=Application\nName=" + EntryString(name) +
           "\nComment=" + EntryString(Utf16ToUtf8(ZAVO_PRODUCT_NAME)) +
           "\nIcon=audio-volume-high\nExec=" + EntryString(exec) +
           "\nX-GNOME-Autostart-enabled=true\n" + std::string(kMark) + EntryString(root) + "\n";
}

bool Replace(const std::string& path, const std::string& data) {
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    if (!fs::WriteFile(tmp, data) || std::rename(tmp.c_str(), path.c_str()) != 0) {
        fs::RemoveFile(tmp);
        return false;
    }
    return true;
}

// File name -> content of the entries the Run values of `currentUser` ask for.
std::map<std::string, std::string> WantedEntries(const Tree& currentUser, const std::string& root) {
    std::map<std::string, std::string> wanted;
    auto run = currentUser.find(Fold(kRunKey));
    if (run == currentUser.end()) return wanted;
    for (const Value& v : run->second.values) {
        const std::string command = TextOf(v);
        if (!UsableName(v.name) || command.empty() ||
            command.find_first_of("\r\n") != std::string::npos)
            continue;
        wanted[v.name + ".desktop"] = Entry(v.name, command, root);
    }
    return wanted;
}

// Makes the folder hold exactly the wanted entries of this root; false when one could not be
// written or removed.
bool Apply(const std::string& folder, const std::string& root,
           const std::map<std::string, std::string>& wanted) {
    bool ok = true;
    const std::string mark = std::string(kMark) + EntryString(root) + "\n";
    std::vector<fs::DirEntry> entries;
    if (fs::ListDirectory(folder, entries)) {
        for (const auto& e : entries) {
            if (!e.regular || wanted.count(e.name) || !e.name.ends_with(".desktop")) continue;
            std::string text;
            const std::string path = folder + "/" + e.name;
            auto size = fs::FileSize(path);
            if (!size || *size > kMaxEntry || !fs::ReadFile(path, text)) continue;
            if (text.find("\n" + mark) != std::string::npos && !fs::RemoveFile(path)) ok = false;
        }
    }
    if (wanted.empty()) return ok;
    if (!fs::CreateDirectories(folder)) return false;
    for (const auto& [file, content] : wanted) {
        const std::string path = folder + "/" + file;
        std::string existing;
        if (fs::ReadFile(path, existing) && existing == content) continue;
        if (!Replace(path, content)) ok = false;
    }
    return ok;
}

}  // namespace

long MirrorAutostart(const Tree& before, const Tree& after) {
    const std::string config = UserFolders::Current().configHome;
    if (config.empty()) return ERROR_SUCCESS;
    const std::string folder = config + "/autostart";
    const std::string root = PlatformRoot();
    const auto wanted = WantedEntries(after, root);
    if (Apply(folder, root, wanted)) return ERROR_SUCCESS;
    // Only a change of the Run values fails for its entries; any other change of the tree goes
    // through while an unrelated entry cannot be tidied.
    const auto had = WantedEntries(before, root);
    if (had == wanted) return ERROR_SUCCESS;
    Apply(folder, root, had);
    return ERROR_REGISTRY_IO_FAILED;
}

}  // namespace platform::registry
