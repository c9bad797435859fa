// The stand-in program of the system tools: zavo3-systools <tool> <arguments>.
#include <string>
#include <vector>

#include "platform/shell/systools.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return platform::RunSystemTool(args);
}
