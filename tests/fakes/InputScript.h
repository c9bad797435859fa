#pragma once
// The scripted input devices of the platform layer, for this test process.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/files/paths.h"
#include "platform/files/settings.h"

namespace zavo_test {

// The scripted input backend for this process: chooses it in the platform settings of the
// current platform root (added to the settings there) and writes its script (a new file each
// time, so every change is seen).
inline void UseInputScript(const std::string& script) {
    namespace fs = std::filesystem;
    fs::path root = platform::PlatformRoot();
    fs::create_directories(root / "input");
    // Each file is replaced whole: the POS threads may be reading them.
    auto replace = [](const fs::path& file, const std::string& text) {
        fs::path tmp = file.string() + ".new";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << text;
        }
        fs::rename(tmp, file);
    };
    if (platform::SettingText(platform::Setting::kInput) != "script") {
        std::ifstream in(root / "settings", std::ios::binary);
        const std::string settings((std::istreambuf_iterator<char>(in)), {});
        replace(root / "settings", settings + "input = script\n");
    }
    replace(root / "input" / "script.txt", script);
}

}  // namespace zavo_test
