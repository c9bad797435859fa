/*
 * Gives the user's canonical application-data folder and the administrator test, reading "admin"
 * straight from <root>/settings at each call with an ifstream rather than through SettingsFile.
 */
#include "platform/files/shell.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/files/paths.h"

namespace platform {
namespace {

std::string Trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::string LocalAppDataDir() {
    std::string dir = UserFolders::Current().dataHome;
    if (dir.empty()) return {};
    std::error_code ec;
    auto canon = std::filesystem::canonical(dir, ec);
    if (!ec) dir = canon.string();
    return dir;
}

std::string PlatformSetting(const std::string& key) {
    std::ifstream in(PlatformRoot() + "/settings");
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The first line whose trimmed key matches wins; a file that cannot be opened yields no
        // lines and so an empty value.
        if (Trim(line.substr(0, eq)) == key) return Trim(line.substr(eq + 1));
    }
    return {};
}

bool IsUserAnAdmin() {
    const char* elevated = std::getenv(kElevatedVariable);
    if (elevated && std::string(elevated) == "1") return true;
    std::string v = PlatformSetting("admin");
    if (v == "yes" || v == "1" || v == "true") return true;
    if (v == "no" || v == "0" || v == "false") return false;
    // An empty or unrecognised "admin" value falls through to the test for effective user id 0.
    return ::geteuid() == 0;
}

}  // namespace platform
