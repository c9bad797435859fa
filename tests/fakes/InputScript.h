#pragma once
// The scripted input devices of the platform layer, for this test process.
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths.h"

namespace zavo_test {

// The scripted input backend for this process: chooses it in the platform settings of the
// current platform root and writes its script (a new file each time, so every change is seen).
inline void UseInputScript(const std::string& script) {
    namespace fs = std::filesystem;
    fs::path root = platform::PlatformRoot();
    fs::create_directories(root / "input");
    {
        std::ofstream settings(root / "settings", std::ios::trunc);
        settings << "input = script\n";
    }
    fs::path tmp = root / "input" / "script.txt.new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << script;
    }
    fs::rename(tmp, root / "input" / "script.txt");
}

}  // namespace zavo_test
