#include "platform/process/module.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "platform/files/fs.h"

namespace platform {

std::string ModuleFileName() {
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buf.size()) {
            std::string path(buf.data(), static_cast<std::size_t>(n));
            // A program file replaced while it runs (an update) is reported with this mark; the
            // name it had is the one that matters.
            constexpr std::string_view kDeleted = " (deleted)";
            struct stat st;
            if (path.size() > kDeleted.size() && path.ends_with(kDeleted) &&
                ::stat(path.c_str(), &st) != 0)
                path.resize(path.size() - kDeleted.size());
            return path;
        }
        buf.resize(buf.size() * 2);
    }
}

std::string ModuleDirectory() { return fs::ParentPath(ModuleFileName()); }

}  // namespace platform
