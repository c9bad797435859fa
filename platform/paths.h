#pragma once
// The platform root: the one folder under which every stand-in of the platform layer keeps its
// state (user-interface journal and script, registry, certificate store, ...).
#include <string>
#include <string_view>

namespace platform {

// $ZAVO_PLATFORM_ROOT, else $XDG_STATE_HOME/zavo3-platform, else ~/.local/state/zavo3-platform
// (empty or relative values are ignored; ~ is $HOME, else the user's home folder). Not created.
std::string PlatformRoot();

// PlatformRoot() + "/" + sub, created with its parents when missing. Returns the path even when
// it could not be created (the caller's file call then fails).
std::string PlatformFolder(std::string_view sub);

}  // namespace platform
