#pragma once
// A real logger writing into a file in a temporary folder of a test's own, for checking exact
// log lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "fakes/TempDir.h"

namespace zavo_test {

// A logger of its own writing into a file of its own folder. Text() and Lines() stop it first.
class LogCapture {
public:
    // Default: function name and level tag on every line, every level but dumps.
    explicit LogCapture(std::uint32_t flags = ADD_FUNCTION | ADD_LEVEL,
                        std::uint32_t levelMask = 0x00FFFFF0)
        : file_(dir_ / "capture.log"), flags_(flags), levelMask_(levelMask) {
        log_->Start(flags, levelMask, file_.c_str(), 0);
    }
    // A thread the test has not ended yet (a page's sender, a server's loop) may have taken the
    // logger a moment before: the stopped logger is kept until the process ends, so that late
    // line goes nowhere instead of into freed memory.
    ~LogCapture() {
        log_->Stop();
        Logger* self = log_.get();
        Logger::Instance.compare_exchange_strong(self, nullptr);
        static std::mutex keptLock;
        static std::vector<std::unique_ptr<Logger>> kept;
        std::lock_guard<std::mutex> lock(keptLock);
        kept.push_back(std::move(log_));
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& dir() const { return dir_.path(); }
    // Writes on after Text() or Lines() stopped it, into the same file.
    void Restart() { log_->Start(flags_, levelMask_, file_.c_str(), 0); }

    // Everything written, banners and line ends included.
    std::string Text() {
        log_->Stop();
        std::ifstream in(file_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // The lines between the start and stop banners, without their CR LF.
    std::vector<std::string> Lines() {
        const std::string content = Text();
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t at; (at = content.find("\r\n", start)) != std::string::npos;
             start = at + 2)
            lines.push_back(content.substr(start, at - start));
        EXPECT_EQ(start, content.size()) << "every line ends in CR LF";
        if (!lines.empty() && lines.front().find("*****") != std::string::npos)
            lines.erase(lines.begin());
        if (!lines.empty() && lines.back().find("*****") != std::string::npos) lines.pop_back();
        return lines;
    }

    // How often `what` occurs in `text`.
    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            ++n;
        return n;
    }

private:
    TempDir dir_;
    std::string file_;
    const std::uint32_t flags_;
    const std::uint32_t levelMask_;
    std::unique_ptr<Logger> log_ = std::make_unique<Logger>();
};

}  // namespace zavo_test
