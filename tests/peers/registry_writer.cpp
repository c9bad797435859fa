// Writes DWORD values into HKEY_CURRENT_USER\Software\ZAVO3 Test, one registry call each:
//   registry_writer PREFIX COUNT
// sets PREFIX0 = 0 ... PREFIX<COUNT-1> = COUNT-1 (COUNT 0: without end, until killed).
// Exit code 0 when every write succeeded, else the failing call's result.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/registry/registry.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string prefix = argv[1];
    const long count = std::atol(argv[2]);
    platform::HKEY key = nullptr;
    long rc = platform::RegCreateKeyEx(platform::HKEY_CURRENT_USER, "Software\\ZAVO3 Test",
                                       platform::KEY_ALL_ACCESS, &key, nullptr);
    if (rc != platform::ERROR_SUCCESS) return static_cast<int>(rc);
    for (std::uint32_t i = 0; count == 0 || i < static_cast<std::uint32_t>(count); ++i) {
        const std::string name = prefix + std::to_string(i);
        rc = platform::RegSetValueEx(key, name.c_str(), platform::REG_DWORD, &i, sizeof i);
        if (rc != platform::ERROR_SUCCESS) return static_cast<int>(rc);
    }
    platform::RegCloseKey(key);
    return 0;
}
