#pragma once
// Standard input on /dev/null for the life of the object, so that nothing a test asks is
// answered on the terminal the tests were started from.
#include <fcntl.h>
#include <unistd.h>

class QuietStdin {
public:
    QuietStdin() {
        saved_ = ::dup(STDIN_FILENO);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::close(null);
        }
    }
    ~QuietStdin() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDIN_FILENO);
            ::close(saved_);
        }
    }
    QuietStdin(const QuietStdin&) = delete;
    QuietStdin& operator=(const QuietStdin&) = delete;

private:
    int saved_ = -1;
};
