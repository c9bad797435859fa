// A program that reports how it was started, for the tests of starting programs:
//   one line appended to the file named by $ZAVO_TEST_PROBE:
//   args=<arguments joined by "|"> cwd=<folder> admin=<0|1> session=<0|1> stdin=<target>
//   stdout=<target> stderr=<target>
// session is 1 when it leads a session of its own; stdin, stdout and stderr are where
// descriptors 0, 1 and 2 point.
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

#include "platform/files/user.h"

int main(int argc, char** argv) {
    std::string args;
    for (int i = 1; i < argc; ++i) args += (i > 1 ? "|" : "") + std::string(argv[i]);
    char cwd[4096] = {0};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    std::string fds[3];
    for (int fd = 0; fd < 3; ++fd) {
        char target[4096] = {0};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0) fds[fd] = target;
    }
    if (const char* report = std::getenv("ZAVO_TEST_PROBE")) {
        std::ofstream(report, std::ios::app)
            << "args=" << args << " cwd=" << cwd << " admin=" << platform::IsUserAnAdmin()
            << " session=" << (::getsid(0) == ::getpid()) << " stdin=" << fds[0]
            << " stdout=" << fds[1] << " stderr=" << fds[2] << "\n";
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
