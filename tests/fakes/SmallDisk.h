#pragma once
// A small file system of the test's own: a tmpfs of a few pages mounted over a folder, in a
// private mount namespace of the test process (nothing outside the process sees it; the children
// it starts afterwards do). Only root may mount: Mounted() is false elsewhere, with the reason in
// Error(). Fill() takes every free byte with a file of its own, Free() gives them back.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace zavo_test {

class SmallDisk {
public:
    SmallDisk(const std::string& folder, std::size_t bytes) : folder_(folder) {
        std::filesystem::create_directories(folder);
        // The namespace is the calling thread's and passes to the threads and processes it
        // starts from now on; mounts of the machine are not propagated into it nor out of it.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error_ = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
            0) {
            error_ = std::string("no tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Error() const { return error_; }

    // Writes the filler until the file system refuses a single byte more.
    bool Fill() {
        const int fd = ::open(Filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        static const char block[4096] = {};
        for (std::size_t size = sizeof block; size > 0; size /= 2)
            while (::write(fd, block, size) == static_cast<ssize_t>(size)) {
            }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }
    void Free() { std::filesystem::remove(Filler()); }

private:
    std::string Filler() const { return folder_ + "/.filler"; }

    std::string folder_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace zavo_test

// Skips the test where no small disk can be made (not root).
#define ZAVO_REQUIRE_SMALL_DISK(disk)                                               \
    do {                                                                            \
        if (!(disk).Mounted()) GTEST_SKIP() << (disk).Error() << " (needs root)"; \
    } while (0)
