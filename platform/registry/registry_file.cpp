#include "platform/registry/registry_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files/fs.h"
#include "platform/files/paths.h"
#include "platform/process/fault.h"
#include "platform/registry/registry.h"
#include "platform/system/text.h"

namespace platform::registry {
namespace {

constexpr std::string_view kHeader = "ZAVO3 registry 1";
constexpr char kHex[] = "0123456789abcdef";

bool NeedsEscape(unsigned char c) {
    return c <= 0x20 || c == 0x7F || c == '%' || c == '[' || c == ']' || c == '@';
}

std::string Escape(std::string_view s) {
    if (s.empty()) return "@";
    std::string out;
    for (unsigned char c : s) {
        if (NeedsEscape(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Unescape(std::string_view s, std::string& out) {
    out.clear();
    if (s == "@") return true;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return false;
        const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

bool FromHex(std::string_view s, std::string& out) {
    out.clear();
    if (s == "-") return true;
    if (s.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// A value's type: decimal digits, read by their number (a hand-edited file may have leading
// zeros). A type is 32 bits: a larger number is no type of this file, not one to be cut.
bool ParseType(std::string_view digits, std::uint32_t& type) {
    if (digits.empty()) return false;
    std::uint64_t number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<unsigned>(c - '0');
        if (number > 0xFFFFFFFFu) return false;
    }
    type = static_cast<std::uint32_t>(number);
    return true;
}

std::string TempPath(const std::string& path) { return path + ".tmp"; }

// The new file goes beside the old one and replaces it by rename only once it is complete and
// flushed. Only the holder of the exclusive lock writes, so one temporary name serves.
long Save(const std::string& path, const Tree& tree) {
    const std::string temp = TempPath(path);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return ERROR_REGISTRY_IO_FAILED;
    bool ok = fs::WriteAll(fd, Serialize(tree)) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        fs::RemoveFile(temp);
        return ERROR_REGISTRY_IO_FAILED;
    }
    return ERROR_SUCCESS;
}

long Load(const std::string& path, Tree& tree) {
    tree.clear();
    if (!fs::Exists(path)) return ERROR_SUCCESS;
    std::string text;
    if (!fs::ReadFile(path, text)) return ERROR_REGISTRY_IO_FAILED;
    return Parse(text, tree) ? ERROR_SUCCESS : ERROR_BADDB;
}

std::string BaseName(Root root) {
    return root == Root::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

}  // namespace

std::string Fold(std::string_view s) { return AsciiLower(s); }

std::string ToHex(std::string_view data) {
    if (data.empty()) return "-";
    std::string out;
    for (unsigned char c : data) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string FilePath(Root root) { return PlatformRoot() + "/registry/" + BaseName(root) + ".reg"; }

std::string Serialize(const Tree& tree) {
    std::string out(kHeader);
    out += '\n';
    for (const auto& [folded, key] : tree) {
        out += '[';
        out += key.path.empty() ? std::string() : Escape(key.path);
        out += "]\n";
        for (const Value& v : key.values) {
            out += Escape(v.name);
            out += ' ';
            out += std::to_string(v.type);
            out += ' ';
            out += ToHex(v.data);
            out += '\n';
        }
    }
    return out;
}

bool Parse(std::string_view text, Tree& tree) {
    tree.clear();
    const std::size_t first = text.find('\n');
    if (first == std::string_view::npos || text.substr(0, first) != kHeader) return false;
    text.remove_prefix(first + 1);
    Key* current = nullptr;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        if (lf == std::string_view::npos) return false;  // a complete file ends every line
        const std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf + 1);
        if (line.starts_with('[')) {
            if (!line.ends_with(']')) return false;
            std::string path;
            const std::string_view inner = line.substr(1, line.size() - 2);
            if (!inner.empty() && !Unescape(inner, path)) return false;
            Key& key = tree[Fold(path)];
            key.path = path;
            current = &key;
            continue;
        }
        const std::size_t a = line.find(' ');
        const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
        if (current == nullptr || b == std::string_view::npos) return false;
        Value v;
        if (!Unescape(line.substr(0, a), v.name)) return false;
        if (!ParseType(line.substr(a + 1, b - a - 1), v.type)) return false;
        if (!FromHex(line.substr(b + 1), v.data)) return false;
        current->values.push_back(std::move(v));
    }
    return true;
}

long Transact(Root root, bool write, const std::function<long(Tree&, bool& changed)>& op) {
    const std::string dir = PlatformFolder("registry");
    const std::string path = dir + "/" + BaseName(root) + ".reg";
    const std::string lockPath = dir + "/" + BaseName(root) + ".lock";
    // A lock file of its own, never replaced: the data file is replaced on every change. Each
    // call opens it anew, so threads of one process exclude each other as processes do.
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) return ERROR_REGISTRY_IO_FAILED;
    int rc;
    do {
        rc = ::flock(lockFd, write ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(lockFd);
        return ERROR_REGISTRY_IO_FAILED;
    }
    // A fault inside the call never comes back here, and the shutdown that follows it reads and
    // writes the registry: the lock goes with the fault.
    ReleasedOnFault unlock([](void* fd) { ::close(*static_cast<int*>(fd)); }, &lockFd);
    // A new file beside the old one is always a write that was ended before its rename: the
    // lock, shared or not, keeps every live writer out.
    fs::RemoveFile(TempPath(path));
    Tree tree;
    long result = Load(path, tree);
    if (result == ERROR_SUCCESS) {
        const bool mirrored = write && root == Root::CurrentUser;
        const Tree before = mirrored ? tree : Tree();
        bool changed = false;
        result = op(tree, changed);
        if (result == ERROR_SUCCESS && changed && write) {
            // Keys with a counterpart outside the registry (start at log-in) are mirrored first,
            // while the lock holds: a change whose counterpart cannot be made is not written.
            if (mirrored) result = MirrorAutostart(before, tree);
            if (result == ERROR_SUCCESS) {
                result = Save(path, tree);
                if (result != ERROR_SUCCESS && mirrored) MirrorAutostart(tree, before);
            }
        }
    }
    ::close(lockFd);
    return result;
}

}  // namespace platform::registry
