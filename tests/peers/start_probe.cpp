// A program that reports how it was started, for the tests of starting programs:
//   one line appended to the file named by $ZAVO_TEST_PROBE:
//   args=<arguments joined by "|"> cwd=<folder> admin=<0|1> session=<0|1> stdout=<target>
// session is 1 when it leads a session of its own; stdout is where descriptor 1 points.
// Exit code: with "--install" as the first argument $ZAVO_TEST_PROBE_INSTALL_EXIT ("kill": it
// ends itself with SIGKILL), else 0. With $ZAVO_TEST_PROBE_HOLD it first waits until that file
// exists (at most 10 s).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/shell.h"

int main(int argc, char** argv) {
    std::string args;
    for (int i = 1; i < argc; ++i) args += (i > 1 ? "|" : "") + std::string(argv[i]);
    char cwd[4096] = {0};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    char out[4096] = {0};
    const ssize_t n = ::readlink("/proc/self/fd/1", out, sizeof out - 1);
    if (n < 0) out[0] = '\0';
    if (const char* report = std::getenv("ZAVO_TEST_PROBE")) {
        std::ofstream(report, std::ios::app)
            << "args=" << args << " cwd=" << cwd << " admin=" << platform::IsUserAnAdmin()
            << " session=" << (::getsid(0) == ::getpid()) << " stdout=" << out << "\n";
    }
    if (const char* hold = std::getenv("ZAVO_TEST_PROBE_HOLD")) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(hold) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (argc > 1 && std::string(argv[1]) == "--install") {
        const char* code = std::getenv("ZAVO_TEST_PROBE_INSTALL_EXIT");
        if (code && std::string(code) == "kill") ::raise(SIGKILL);
        return code ? std::atoi(code) : 0;
    }
    return 0;
}
