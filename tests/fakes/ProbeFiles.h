#pragma once
// The test probes' way of telling their test what happened: a line appended to a file. Raw calls,
// since a probe may call it on the signal stack or after the allocator is lost.
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace zavo_test {

inline void AppendToFile(const std::string& path, const std::string& text) {
    if (path.empty()) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    ::close(fd);
}

}  // namespace zavo_test
