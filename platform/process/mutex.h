#pragma once
// Named mutexes shared by the processes of one platform root: a lock file under
// <root>/mutex, held with flock. The kernel drops the lock when its process dies,
// so an abandoned mutex frees itself. The file is never removed: removing it while
// another process holds the lock would let a third process lock a new file and
// two processes would then each own "the" mutex.
#include <string>

namespace platform {

struct NamedMutex;
using HMUTEX = NamedMutex*;

struct MutexResult {
    HMUTEX handle = nullptr;     // null when the lock file could not be opened
    bool alreadyExists = false;  // another handle (any process) holds the mutex
    int error = 0;               // errno of a failure to open; 183 when it already existed
};

// Creates or opens the mutex `name`. With initiallyOwned the caller owns it unless
// it already exists; without, the handle only marks the mutex as existing.
MutexResult CreateNamedMutex(const std::string& name, bool initiallyOwned);
// Releases ownership; false when the handle does not own the mutex.
bool ReleaseNamedMutex(HMUTEX handle);
// Closes the handle (dropping ownership with it). Null is accepted.
void CloseNamedMutex(HMUTEX handle);
// The lock file that stands for `name` (for tests and diagnostics).
std::string NamedMutexPath(const std::string& name);

}  // namespace platform
