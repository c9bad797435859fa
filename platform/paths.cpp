/*
 * Finds the folder where platform state lives, from environment variables or the user's home
 * folder, and creates subfolders of it on request; only absolute environment values are used.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/fs.h"

namespace platform {
namespace {

std::string AbsoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v || v[0] != '/') return {};
    return v;
}

// HOME comes first, then the effective user's password entry, and /tmp when neither gives an
// absolute path.
std::string HomeFolder() {
    std::string home = AbsoluteEnv("HOME");
    if (!home.empty()) return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return "/tmp";
}

std::string TrimSlashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::string PlatformRoot() {
    std::string root = AbsoluteEnv("ZAVO_PLATFORM_ROOT");
    if (!root.empty()) return TrimSlashes(root);
    std::string state = AbsoluteEnv("XDG_STATE_HOME");
    if (!state.empty()) return TrimSlashes(state) + "/zavo3-platform";
    return TrimSlashes(HomeFolder()) + "/.local/state/zavo3-platform";
}

std::string PlatformFolder(std::string_view sub) {
    std::string path = PlatformRoot();
    if (!sub.empty()) {
        // With a root of "/" the result is "/sub", not "//sub".
        if (path != "/") path += '/';
        path += sub;
    }
    // A failed creation is ignored; the path is returned anyway.
    fs::CreateDirectories(path);
    return path;
}

}  // namespace platform
