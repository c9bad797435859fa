/*
 * Reads the platform's "os.version" setting as major.minor or major.minor.servicePack and compares
 * it with a wanted version; text that does not parse whole gives a default OsVersion.
 */
#include "platform/osversion.h"

#include <cstdio>
#include <string>
#include <tuple>

#include "platform/shell.h"

namespace platform {

OsVersion OperatingSystemVersion() {
    const std::string text = PlatformSetting("os.version");
    OsVersion v;
    int major = 0, minor = 0, servicePack = 0, used = 0;
    const int n =
        std::sscanf(text.c_str(), "%9d.%9d%n.%9d%n", &major, &minor, &used, &servicePack, &used);
    // Each %n stores the characters read so far and is not counted in n, so "6.2" gives n 2 and
    // used 3, while "6.2x" fails because used stays 3 of 4.
    if (n < 2 || used != static_cast<int>(text.size()) || major < 0 || minor < 0 || servicePack < 0)
        return v;
    v.major = major;
    v.minor = minor;
    v.servicePack = n == 3 ? servicePack : 0;
    return v;
}

bool IsWindowsVersionOrGreater(int major, int minor, int servicePack) {
    const OsVersion v = OperatingSystemVersion();
    // Tuples compare field by field, so 6.3.0 is at least 6.2.5.
    return std::tie(v.major, v.minor, v.servicePack) >= std::tie(major, minor, servicePack);
}

bool IsWindows8OrGreater() { return IsWindowsVersionOrGreater(6, 2, 0); }

}  // namespace platform
