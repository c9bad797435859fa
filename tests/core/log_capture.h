#pragma once
// A logger writing into a fresh temporary folder, with no output flags, so that every line of
// its file is exactly the logged text; Lines() stops it and returns them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "core/Logger.h"
#include "platform/fs.h"

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/zavo-test-XXXXXX";
        const char* p = ::mkdtemp(tmpl);
        if (p) path_ = p;
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class LogCapture {
public:
    explicit LogCapture(std::uint32_t levelMask) {
        log_.Start(0, levelMask, (dir_.path() + "/test.log").c_str(), 0);
    }
    const std::string& dir() const { return dir_.path(); }

    // Stops the logger; the lines between the banners, without their CR LF.
    std::vector<std::string> Lines() {
        log_.Stop();
        std::string content;
        platform::fs::ReadFile(dir_.path() + "/test.log", content);
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t at; (at = content.find("\r\n", start)) != std::string::npos; start = at + 2)
            lines.push_back(content.substr(start, at - start));
        EXPECT_EQ(start, content.size()) << "every line ends in CR LF";
        // Drop the start and stop banners.
        if (!lines.empty() && lines.front().find("*****") != std::string::npos) lines.erase(lines.begin());
        if (!lines.empty() && lines.back().find("*****") != std::string::npos) lines.pop_back();
        return lines;
    }

private:
    TempDir dir_;
    Logger log_;
};
