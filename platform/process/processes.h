#pragma once
// Other processes of the same user and platform root: snapshots from /proc, handles
// that cannot be fooled by a reused process id, waiting for and ending a process.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessInfo {
    int pid = 0;
    std::string imageName;             // file name of the program, without folder
    unsigned long long startTime = 0;  // clock ticks after boot; tells a reused pid apart
};

// Running processes of this user that share this process's platform root, in pid order.
// Empty optional when /proc cannot be listed.
std::optional<std::vector<ProcessInfo>> ProcessSnapshot();

// Start time of a live (not zombie) process; 0 when it is gone.
unsigned long long ProcessStartTime(int pid);
// Image name of a process; empty when it cannot be read.
std::string ProcessImageName(int pid);

struct Process;
using HPROCESS = Process*;

// Opens the process `pid`; with a non-zero startTime the process must still be the one
// that started then (a pid reused meanwhile is refused). Null when it cannot be opened.
HPROCESS OpenProcess(int pid, unsigned long long startTime = 0);
int GetProcessId(HPROCESS h);
// A child that this process started and has not waited for: unlike OpenProcess it may have ended
// already, and its exit code can be read. Closing it reaps the child (at once, or once it ends).
HPROCESS OpenChildProcess(int pid);
constexpr std::uint32_t STILL_ACTIVE = 259;
// The exit code of a child opened with OpenChildProcess; STILL_ACTIVE while it runs. False when it
// cannot be read: not a child of ours, or ended by a signal (which leaves no exit code).
bool GetExitCodeProcess(HPROCESS h, std::uint32_t* code);
// A descriptor that becomes readable once the process has ended (to wait on it together with
// other things); -1 for a null handle.
int ProcessWaitDescriptor(HPROCESS h);
// Waits up to `ms` milliseconds (negative: no limit); true once the process has ended.
bool WaitForProcess(HPROCESS h, int ms);
// Ends the process at once (SIGKILL); false when the signal could not be sent.
bool TerminateProcess(HPROCESS h);
void CloseProcess(HPROCESS h);

// Sends signal `sig` carrying `value` to the opened process (for cross-process messages).
bool SignalProcess(HPROCESS h, int sig, int value);

}  // namespace platform
