#include "platform/process/mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/files/paths.h"

namespace platform {

struct NamedMutex {
    int fd = -1;
    bool owned = false;
};

namespace {

// A mutex name is one file name: separators and NUL cannot reach the path.
std::string FileNameFor(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) out += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
    if (out.empty() || out == "." || out == "..") out = "_" + out;
    return out + ".lock";
}

}  // namespace

std::string NamedMutexPath(const std::string& name) {
    return PlatformRoot() + "/mutex/" + FileNameFor(name);
}

MutexResult CreateNamedMutex(const std::string& name, bool initiallyOwned) {
    MutexResult r;
    std::string path = NamedMutexPath(name);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        r.error = errno;
        return r;
    }
    // An owner holds it exclusively; a handle that only opens the mutex holds it shared,
    // so that a later owner still sees that it exists.
    int rc;
    do {
        rc = ::flock(fd, (initiallyOwned ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    auto* m = new NamedMutex;
    m->fd = fd;
    if (rc == 0) {
        m->owned = initiallyOwned;
    } else if (errno == EWOULDBLOCK) {
        r.alreadyExists = true;
        r.error = 183;
    } else {
        r.error = errno;
    }
    r.handle = m;
    return r;
}

bool ReleaseNamedMutex(HMUTEX handle) {
    if (!handle || !handle->owned) return false;
    ::flock(handle->fd, LOCK_UN);
    handle->owned = false;
    return true;
}

void CloseNamedMutex(HMUTEX handle) {
    if (!handle) return;
    if (handle->fd >= 0) ::close(handle->fd);
    delete handle;
}

}  // namespace platform
