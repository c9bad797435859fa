#pragma once
// Starting programs and ending the process.
//
// Programs are started from an argument vector, never from a shell string, so blanks and quotes in
// a path or an argument mean nothing special. The child starts with default signal actions, an
// empty signal mask and no descriptor of ours beyond the three standard ones.
#include <optional>
#include <string>
#include <vector>

namespace platform {

using ProcessId = int;

struct SpawnRequest {
    std::string path;               // the program file; never looked up on PATH
    std::vector<std::string> args;  // argv[1] onwards; argv[0] is path
    std::string workDir;            // working folder of the child; empty: the caller's
    // "NAME=value" entries; absent: the caller's environment.
    std::optional<std::vector<std::string>> environment;
    // Become descriptors 0, 1 and 2 of the child when not negative; otherwise the caller's.
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
};

// Starts the program. Returns the child's id, or -1 with *error (if given) set to an errno value
// (also when the program or the working folder cannot be used).
ProcessId SpawnProcess(const SpawnRequest& request, int* error = nullptr);

// Waits up to timeoutMs (negative: no limit) for the child to end and reaps it. True when it
// ended; *exitCode gets its exit code, or 128 + the signal that ended it.
bool WaitProcess(ProcessId pid, int timeoutMs, int* exitCode);

// Ends the process at once: no static destructor and no exit handler runs.
[[noreturn]] void ExitProcess(int code);

}  // namespace platform
