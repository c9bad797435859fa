#pragma once
// The operating-system version test. The version the program runs on is the platform root's
// settings file's "os.version" line (platform/files/settings.h; "major.minor", optionally
// ".servicepack": "os.version = 6.1"), else 10.0; tests and users set it as they set "admin".
namespace platform {

struct OsVersion {
    int major = 10;
    int minor = 0;
    int servicePack = 0;
};

// The version from the settings; 10.0 when the line is absent or not of that form.
OsVersion OperatingSystemVersion();
// The version is at least major.minor with the service pack.
bool IsWindowsVersionOrGreater(int major, int minor, int servicePack);
// Version 6.2, service pack 0, or higher.
bool IsWindows8OrGreater();

}  // namespace platform
