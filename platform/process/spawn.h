#pragma once
// Starting programs and ending the process.
//
// Programs are started from an argument vector, never from a shell string, so blanks and quotes in
// a path or an argument mean nothing special. The child starts with default signal actions (but
// for those this process inherited as ignored, below), an empty signal mask and no descriptor of
// ours beyond the three standard ones.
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
    // The child leads a session of its own: no controlling terminal, and it outlives the
    // caller's terminal and process group.
    bool newSession = false;
};

// Starts the program. Returns the child's id, or -1 with *error (if given) set to an errno value
// (also when the program or the working folder cannot be used).
ProcessId SpawnProcess(const SpawnRequest& request, int* error = nullptr);

// Starts `path` with `argv` (argv[0] first, null after the last) in `dir` (null or empty: the
// caller's) with this process's environment, set up as SpawnProcess does, but with
// async-signal-safe calls only and without allocating: for the crash path, which may run while the
// allocator is unusable. `extra` ("NAME=value", or null) takes the place of any entry of that name
// when the environment fits the room below (RawEnvironmentFits). -1 when no child could be made;
// a program that cannot be run ends the child with 127.
ProcessId SpawnProcessRaw(const char* path, char* const argv[], const char* dir,
                          const char* extra = nullptr);
// This process's environment leaves room for SpawnProcessRaw's extra entry (async-signal-safe).
bool RawEnvironmentFits();

// Signals that reach this process as ignored (nohup, a background job of a shell without job
// control) stay ignored, here and in the programs it starts: a copy restarted under nohup must
// not end on SIGHUP either. The program's entry records them first, before it sets any signal of
// its own; both spawn calls then leave these ignored and give every other signal its default.
void RecordInheritedSignals();
bool InheritedAsIgnored(int sig);

// Waits up to timeoutMs (negative: no limit) for the child to end and reaps it. True when it
// ended; *exitCode gets its exit code, or 128 + the signal that ended it.
bool WaitProcess(ProcessId pid, int timeoutMs, int* exitCode);

// Ends the process at once: no static destructor and no exit handler runs.
[[noreturn]] void ExitProcess(int code);

}  // namespace platform
