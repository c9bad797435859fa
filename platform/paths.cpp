#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {
namespace {

std::string AbsoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v || v[0] != '/') return {};
    return v;
}

std::string HomeFolder() {
    std::string home = AbsoluteEnv("HOME");
    if (!home.empty()) return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return "/tmp";
}

std::string TrimSlashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool MakeFolders(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
        if (path != "/") path += '/';
        path += sub;
    }
    MakeFolders(path);
    return path;
}

}  // namespace platform
