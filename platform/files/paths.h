#pragma once
// Folders that come from the environment, checked in one place, and the platform root: the one
// folder under which every stand-in of the platform layer keeps its state (user-interface
// journal and script, registry, certificate store, ...).
//
// A variable counts only when its value is an absolute path; otherwise the next rule applies,
// as the XDG rules say. A trailing "/" is dropped and joining never doubles "/".
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Looks a variable up; null when it is absent.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The folders of the user (or, with `lookup`, of a process of the same user whose environment
// it reads). Empty when there is no usable home: HOME is not an absolute path and the user
// database names no absolute home folder either.
struct UserFolders {
    std::string home;          // $HOME, else the user database's home folder
    std::string dataHome;      // $XDG_DATA_HOME, else ~/.local/share
    std::string stateHome;     // $XDG_STATE_HOME, else ~/.local/state
    std::string configHome;    // $XDG_CONFIG_HOME, else ~/.config
    std::string platformRoot;  // $ZAVO_PLATFORM_ROOT, else <stateHome>/zavo3-platform

    static UserFolders Of(const EnvironmentLookup& lookup);
    static UserFolders Current();
    // From an environment block: "NAME=value" entries, each ended by a NUL.
    static UserFolders OfBlock(const std::string& block);
};

// UserFolders::Current().platformRoot. Not created. Empty without a usable home: a program
// then refuses to start (AppMain), so nothing reaches the stand-ins.
std::string PlatformRoot();

// Makes the user's folders usable for a program: there must be a home (or the XDG folders that
// stand for it), and the platform root is created when missing (with its missing parents, mode
// 0700) and accepted only as a folder owned by this user that no one else may write to. Empty
// when all is well; otherwise a sentence for the user that says what is wrong.
std::string PrepareUserFolders();

// PlatformRoot() + "/" + sub, created with its parents when missing (the root as above).
// Returns the path even when it could not be created (the caller's file call then fails);
// empty without a platform root.
std::string PlatformFolder(std::string_view sub);

// Folders that no removal of a program's folder may take: the root, the system's own folders
// (/usr, /etc, /var, ... and everything below /usr, /etc, /boot, /dev, /proc, /run, /sys and the
// /bin, /sbin and /lib folders), /home, /root, and the home folder of any account or of $HOME.
// `path` is absolute and canonical.
bool IsProtectedFolder(std::string_view path);

}  // namespace platform
