#pragma once
// A real logger writing into a temporary file of its own, for checking exact log lines.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/Logger.h"

namespace net_test {

// Runs a real logger into a file of its own; Text() stops it and returns what was written.
class LogCapture {
public:
    LogCapture() {
        dir_ = std::filesystem::temp_directory_path() /
               ("zavo-socket-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
        log_.Start(ADD_FUNCTION | ADD_LEVEL, 0x00FFFFF0, (dir_ / "net.log").c_str(), 0);
    }
    ~LogCapture() {
        log_.Stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Text() {
        log_.Stop();
        std::ifstream in(dir_ / "net.log", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    static inline int counter_ = 0;
    std::filesystem::path dir_;
    Logger log_;
};

}  // namespace net_test
