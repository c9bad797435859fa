/*
 * Tests named mutexes, which are lock files in a mutex folder under the session's platform root.
 * It covers who owns a name, what a second create sees, how names are kept inside that folder, and
 * that the lock's descriptor does not pass to programs this process runs.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "../app/ProgramFixture.h"
#include "platform/process/mutex.h"

namespace {

// The descriptor of this process that has `path` open, or -1.
int FindOpenFd(const std::string& path) {
    // Each entry of /proc/self/fd is a link named by its descriptor number, and its target is the
    // open file.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target == path) return std::stoi(e.path().filename().string());
    }
    return -1;
}

class NamedMutexTest : public ::testing::Test {
protected:
    void SetUp() override { session.Enter(); }
    testenv::Session session;
};

TEST_F(NamedMutexTest, SecondCreateSeesTheOwnerUntilItCloses) {
    auto first = platform::CreateNamedMutex("{A}", true);
    ASSERT_NE(first.handle, nullptr);
    EXPECT_FALSE(first.alreadyExists);

    auto second = platform::CreateNamedMutex("{A}", true);
    ASSERT_NE(second.handle, nullptr);
    // A second create still gets a handle but marks the name as already held.
    EXPECT_TRUE(second.alreadyExists);
    EXPECT_EQ(second.error, 183);
    // Not its owner: releasing fails and leaves the first owner in place.
    EXPECT_FALSE(platform::ReleaseNamedMutex(second.handle));
    platform::CloseNamedMutex(second.handle);
    // Closing the second handle does not free the name.
    auto third = platform::CreateNamedMutex("{A}", true);
    EXPECT_TRUE(third.alreadyExists);
    platform::CloseNamedMutex(third.handle);

    EXPECT_TRUE(platform::ReleaseNamedMutex(first.handle));
    // A second release through the same handle fails, because that handle no longer owns the name.
    EXPECT_FALSE(platform::ReleaseNamedMutex(first.handle));
    // After the release, a new create finds no owner even though the first handle is still open.
    auto fourth = platform::CreateNamedMutex("{A}", true);
    EXPECT_FALSE(fourth.alreadyExists);
    platform::CloseNamedMutex(fourth.handle);
    platform::CloseNamedMutex(first.handle);

    // Other names are other mutexes; the lock file is never removed.
    auto other = platform::CreateNamedMutex("{B}", true);
    EXPECT_FALSE(other.alreadyExists);
    platform::CloseNamedMutex(other.handle);
    // The lock file for {A} remains after all handles are closed.
    EXPECT_TRUE(std::filesystem::exists(platform::NamedMutexPath("{A}")));
    EXPECT_EQ(std::filesystem::path(platform::NamedMutexPath("{A}")).parent_path(),
              session.PlatformRoot() / "mutex");
}

TEST_F(NamedMutexTest, LockFileIsNotInheritedByPrograms) {
    auto m = platform::CreateNamedMutex("{5B2E7C41-9D3A-4F86-A1C7-3E08D6B95F24}", true);
    ASSERT_NE(m.handle, nullptr);
    int fd = FindOpenFd(platform::NamedMutexPath("{5B2E7C41-9D3A-4F86-A1C7-3E08D6B95F24}"));
    ASSERT_GE(fd, 0);
    // FD_CLOEXEC being set means the descriptor is closed on exec.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    platform::CloseNamedMutex(m.handle);
}

TEST_F(NamedMutexTest, NamesCannotLeaveTheMutexFolder) {
    // Each name maps to a file directly inside the mutex folder, and even the empty name gets a
    // handle.
    for (const char* name : {"../escape", "a/b", "a\\b", "", ".."}) {
        std::filesystem::path p = platform::NamedMutexPath(name);
        EXPECT_EQ(p.parent_path(), session.PlatformRoot() / "mutex") << name;
        auto m = platform::CreateNamedMutex(name, true);
        EXPECT_NE(m.handle, nullptr) << name;
        platform::CloseNamedMutex(m.handle);
    }
    EXPECT_FALSE(std::filesystem::exists(session.PlatformRoot() / "escape.lock"));
}

TEST_F(NamedMutexTest, UnusableFolderGivesNoHandle) {
    // A regular file where the mutex folder should be.
    testenv::WriteFile(session.PlatformRoot() / "mutex", "x");
    auto m = platform::CreateNamedMutex("{A}", true);
    // Without a usable folder there is no handle, and the error is nonzero.
    EXPECT_EQ(m.handle, nullptr);
    EXPECT_NE(m.error, 0);
}

}  // namespace
