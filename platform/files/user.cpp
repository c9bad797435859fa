/*
 * Resolves the user's application-data folder and the administrator test from the environment, the
 * platform settings and the effective user id.
 */
#include "platform/files/user.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/files/paths.h"
#include "platform/files/settings.h"

namespace platform {

std::string LocalAppDataDir() {
    std::string dir = UserFolders::Current().dataHome;
    if (dir.empty()) return {};
    std::error_code ec;
    auto canon = std::filesystem::canonical(dir, ec);
    // When canonical fails, for example because the folder does not exist yet, the path is
    // returned as the folder rules gave it.
    if (!ec) dir = canon.string();
    return dir;
}

bool IsUserAnAdmin() {
    const char* elevated = std::getenv(kElevatedVariable);
    if (elevated && std::string(elevated) == "1") return true;
    if (auto admin = SettingSwitch(Setting::kAdmin)) return *admin;
    return ::geteuid() == 0;
}

}  // namespace platform
