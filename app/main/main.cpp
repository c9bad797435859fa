// Entry point of ZAVO3.1.exe.
#include <malloc.h>

#include "app/ZAVO3.h"
#include "core/Arguments.h"

// The one application object. It is the first static object that constructs a Config or
// a Logger, so the process-wide instances are its own.
ZAVO3 theApp;

int main(int argc, char** argv) {
    // Before any thread starts. One thread per connection: the allocator would give busy threads
    // arenas of their own, up to eight per core, and each keeps its memory once its threads have
    // gone (a wave of 200 pages left some 10 MB behind, growing wave by wave). Two arenas serve
    // threads that mostly wait.
    ::mallopt(M_ARENA_MAX, 2);
    return platform::ui::AppMain(theApp, Arguments::JoinArgv(argc, argv));
}
