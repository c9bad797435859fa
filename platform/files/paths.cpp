/*
 * Finds the current user's folders and the platform's private root folder. UserFolders::Of takes a
 * lookup function, so the same rules serve the process environment (Current) and a saved
 * environment block (OfBlock): each value counts only when absolute, HOME falls back to the user
 * database, and the data, state and config folders fall back to fixed places below home.
 * PrepareUserFolders and PlatformFolder create the root with mode 0700, and IsProtectedFolder
 * names system and account home folders.
 */
#include "platform/files/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/files/fs.h"

namespace platform {
namespace {

// The value when it is an absolute path, without trailing "/" (but "/" itself); else empty.
std::string Absolute(const char* value) {
    if (!value || value[0] != '/') return {};
    std::string s = value;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string Join(const std::string& folder, std::string_view name) {
    // An empty folder gives an empty result, so every folder derived from an unknown home stays
    // empty instead of turning relative.
    if (folder.empty()) return {};
    return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

std::string DatabaseHome() {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r fills the caller's buffer; a failed lookup, no entry for the user, or a relative
    // home gives "".
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
        return Absolute(found->pw_dir);
    }
    return {};
}

// Creates each missing folder of path with mode 0700.
void CreatePrivate(const std::string& path) {
    // Same prefix walk as fs::CreateDirectories but with mode 0700; it stops at the first failure
    // without reporting it, so callers stat the result themselves.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        const std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

UserFolders UserFolders::Of(const EnvironmentLookup& lookup) {
    UserFolders f;
    f.home = Absolute(lookup("HOME"));
    if (f.home.empty()) f.home = DatabaseHome();
    auto xdg = [&](const char* name, std::string_view fallback) {
        // A relative or unset value is ignored and the folder below home is used: XDG_DATA_HOME
        // unset and home "/h" give "/h/.local/share".
        std::string v = Absolute(lookup(name));
        return v.empty() ? Join(f.home, fallback) : v;
    };
    f.dataHome = xdg("XDG_DATA_HOME", ".local/share");
    f.stateHome = xdg("XDG_STATE_HOME", ".local/state");
    f.configHome = xdg("XDG_CONFIG_HOME", ".config");
    f.platformRoot = Absolute(lookup("ZAVO_PLATFORM_ROOT"));
    if (f.platformRoot.empty()) f.platformRoot = Join(f.stateHome, "zavo3-platform");
    return f;
}

UserFolders UserFolders::Current() {
    return Of([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

UserFolders UserFolders::OfBlock(const std::string& block) {
    // The block holds NUL-separated NAME=value entries; the key includes '=', so HOME does not
    // match HOMEDIR=x. The first match wins, and Absolute copies the value at once: "A=1\0HOME=/h"
    // gives "/h".
    return Of([&block](const char* name) -> const char* {
        const std::string key = std::string(name) + "=";
        std::size_t pos = 0;
        while (pos < block.size()) {
            std::size_t end = block.find('\0', pos);
            if (end == std::string::npos) end = block.size();
            if (block.compare(pos, key.size(), key) == 0) return block.c_str() + pos + key.size();
            pos = end + 1;
        }
        return nullptr;
    });
}

std::string PlatformRoot() { return UserFolders::Current().platformRoot; }

std::string PrepareUserFolders() {
    const UserFolders folders = UserFolders::Current();
    const std::string& root = folders.platformRoot;
    if (root.empty() || folders.dataHome.empty()) {
        return "no usable home folder: HOME is not set to an absolute path and the user "
               "database names none";
    }
    CreatePrivate(root);
    struct stat st {};
    // stat follows a link, so these checks apply to the folder the root name leads to.
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return "the platform folder " + root + " is not a folder and cannot be made one";
    }
    // A root owned by another user or writable by group or others is refused, since others could
    // change what is stored there.
    if (st.st_uid != ::geteuid()) return "the platform folder " + root + " is another user's";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "the platform folder " + root + " can be written by others";
    }
    // An empty string means success; every other result is a message for the user.
    return {};
}

std::string PlatformFolder(std::string_view sub) {
    const std::string root = PlatformRoot();
    if (root.empty()) return {};
    CreatePrivate(root);
    // Sub folders are made with fs::CreateDirectories, and the path is returned whether or not
    // that worked.
    std::string path = sub.empty() ? root : Join(root, sub);
    fs::CreateDirectories(path);
    return path;
}

bool IsProtectedFolder(std::string_view path) {
    // Paths are compared as given, without resolving links or "..": kExact lists folders protected
    // themselves, kTrees folders whose contents are protected too, so "/usr/share" is protected
    // while "/var/log" is only when it is an account's home.
    if (path.empty() || path == "/") return true;
    static const char* const kExact[] = {
        "/bin",    "/boot",  "/dev", "/etc", "/home", "/lib",     "/lib32",  "/lib64",
        "/libx32", "/media", "/mnt", "/opt", "/proc", "/root",    "/run",    "/sbin",
        "/srv",    "/sys",   "/tmp", "/usr", "/var",  "/var/lib", "/var/tmp"};
    static const char* const kTrees[] = {"/bin/",   "/boot/",  "/dev/",    "/etc/",  "/lib/",
                                         "/lib32/", "/lib64/", "/libx32/", "/proc/", "/run/",
                                         "/sbin/",  "/sys/",   "/usr/"};
    for (const char* p : kExact)
        if (path == p) return true;
    for (const char* p : kTrees)
        if (path.starts_with(p)) return true;
    const std::string home = UserFolders::Current().home;
    if (!home.empty() && path == home) return true;
    // Every account's home folder.
    bool found = false;
    // setpwent rewinds the account database so the scan covers every entry, and endpwent closes it
    // on both the found and not-found paths.
    setpwent();
    while (const passwd* pw = getpwent()) {
        if (pw->pw_dir && path == Absolute(pw->pw_dir)) {
            found = true;
            break;
        }
    }
    endpwent();
    return found;
}

}  // namespace platform
