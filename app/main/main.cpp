// Entry point of ZAVO3.1.exe.
#include "app/ZAVO3.h"
#include "core/Arguments.h"

// The one application object. It is the first static object that constructs a Config or
// a Logger, so the process-wide instances are its own.
ZAVO3 theApp;

int main(int argc, char** argv) {
    return platform::ui::AppMain(theApp, Arguments::JoinArgv(argc, argv));
}
