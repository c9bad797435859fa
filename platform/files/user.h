#pragma once
// The user's own folder for application data, and whether the user has administrator rights.
#include <string>

namespace platform {

// The user's local application-data folder: $XDG_DATA_HOME, else ~/.local/share (the rules
// of platform/files/paths.h); made canonical when it exists (symlinks resolved, no trailing "/"),
// so that a program inside it compares equal to the paths derived from it. Not created.
// Empty when no home folder is known.
std::string LocalAppDataDir();

// Administrator test: true in a program started with administrator rights ("runas",
// platform/shell/shellexec.h: it carries kElevatedVariable = "1" in its environment, as do the
// programs it starts); otherwise the effective user id is 0, unless the platform settings' "admin"
// (platform/files/settings.h) says otherwise.
bool IsUserAnAdmin();
inline constexpr const char* kElevatedVariable = "ZAVO_PLATFORM_ELEVATED";

}  // namespace platform
