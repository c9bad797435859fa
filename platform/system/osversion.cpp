/*
 * Reads the version from the settings text as two or three dot-separated numbers and compares it
 * with a requested one; any other text gives the default OsVersion, 10.0.0.
 */
#include "platform/system/osversion.h"

#include <string>
#include <tuple>

#include "platform/files/settings.h"

namespace platform {

namespace {

// One component: 1 to 9 digits and nothing else (no sign, no blank), moving `at` past it.
bool Component(const std::string& text, std::size_t& at, int& out) {
    std::size_t end = at;
    while (end < text.size() && end - at < 10 && text[end] >= '0' && text[end] <= '9') ++end;
    // The scan stops after ten digits, so a longer run fails here and stoi sees at most nine
    // digits, which fit in an int.
    if (end == at || end - at > 9) return false;
    out = std::stoi(text.substr(at, end - at));
    at = end;
    return true;
}

}  // namespace

OsVersion OperatingSystemVersion() {
    const std::string text = SettingText(Setting::kOsVersion);
    const OsVersion fallback;
    int parts[3] = {0, 0, 0};
    std::size_t at = 0;
    int n = 0;
    for (;;) {
        if (!Component(text, at, parts[n++])) return fallback;
        if (at == text.size()) break;
        if (n == 3 || text[at] != '.') return fallback;
        ++at;
    }
    if (n < 2) return fallback;
    OsVersion v;
    v.major = parts[0];
    v.minor = parts[1];
    v.servicePack = parts[2];
    return v;
}

bool IsWindowsVersionOrGreater(int major, int minor, int servicePack) {
    const OsVersion v = OperatingSystemVersion();
    // Compared as a tuple: 6.3.0 passes for 6.2.5, and 6.1.9 does not pass for 6.2.0.
    return std::tie(v.major, v.minor, v.servicePack) >= std::tie(major, minor, servicePack);
}

bool IsWindows8OrGreater() { return IsWindowsVersionOrGreater(6, 2, 0); }

}  // namespace platform
