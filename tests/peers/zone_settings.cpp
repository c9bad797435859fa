// The application's Internet-settings steps, as its command thread runs them, in a process of
// their own that can be ended at a chosen registry write:
//   zone_settings STEPS [END_AT]
// runs the letters of STEPS in order (s save, a apply, r restore). With END_AT N the process
// kills itself right after the Nth change of a registry file, as a kill at that moment would end
// it. Exit code 0 when every step has run.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/ZAVO3.h"

namespace {
long endAt = 0;
long renames = 0;
}  // namespace

// Every change of a registry file ends with the rename of its new file over the old one; the
// program's own calls of rename come here before the C library's.
extern "C" int rename(const char* from, const char* to) {
    const int rc = static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
    if (rc == 0 && endAt > 0 && ++renames == endAt) ::raise(SIGKILL);
    return rc;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return 2;
    if (argc == 3) endAt = std::atol(argv[2]);
    ZAVO3 app;
    for (const char* step = argv[1]; *step; ++step) {
        switch (*step) {
        case 's': app.SaveInternetSettings(); break;
        case 'a': app.ApplyInternetSettings(); break;
        case 'r': app.RestoreInternetSettings(); break;
        default: return 2;
        }
    }
    return 0;
}
