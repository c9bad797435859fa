#pragma once
// What the files of the crash guard share, and nothing else includes:
//   Exception.cpp          the translator, and the plan the fault path needs, prepared at start;
//   ExceptionRecord.cpp    the crash record and the restart allowance file;
//   ExceptionShutdown.cpp  the end of the process: who ends it, the watchdog, the restart, the
//                          shutdown;
//   ExceptionThreads.cpp   the worker threads and the guarded run of the message loop.
//
// A fault can come from inside the allocator (heap corruption making free fault while it holds
// its lock); from then on every allocation on that thread, and soon on every other, blocks for
// ever. So the fault path first arms the watchdog and writes the record with raw system calls and
// fixed buffers prepared at start, and only then goes on with normal code (the shutdown, which
// allocates). When that hangs, the watchdog starts the new copy and ends the process, again
// without allocating. The raw calls of the record and the watchdog (open, write, poll, _Fork,
// _exit) are kept on purpose: the file and process layers allocate.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "platform/process/fault.h"

namespace exception_internal {

// The file tag of the crash guard's log lines, whichever of its files writes them.
constexpr const char* kFile = "Exception.cpp";

// Restarts caused by faults: at most this many within the window; a further fault ends the
// process without starting it again, so a program that faults at start-up cannot loop forever.
constexpr int kRestartLimit = 5;
constexpr long kRestartWindowSeconds = 600;
// Times of recent fault restarts, one a line, in the program's folder beside the crash record.
// Kept in a file rather than passed on the command line so the restarted program's arguments
// stay "--restart" or "--restart --silent" (with the kept ones), and the count survives a manual
// start. Where that file cannot be written (a full disk, a folder in its place) the same file in
// the platform's state folder keeps them; the new copy is also handed them in its environment.
// With none of the three, a fault does not restart: a restart that nothing counts could loop
// for ever.
constexpr const char* kRestartStateName = "/crush.restarts";
constexpr const char* kRecordName = "/crush.log";
constexpr const char* kStateFolderName = "/crash";
constexpr const char* kRestartTimesVariable = "ZAVO_RESTART_TIMES";

// ---- what the fault path needs, prepared at start (Exception.cpp) ----

constexpr std::size_t kPathRoom = 4096 + 32;

struct Prepared {
    char recordPath[kPathRoom] = {};
    char statePath[kPathRoom] = {};
    char stateTemporary[kPathRoom] = {};
    // In the platform's state folder; empty without one.
    char fallbackFolder[kPathRoom] = {};
    char fallbackPath[kPathRoom] = {};
    char fallbackTemporary[kPathRoom] = {};
    char exePath[kPathRoom] = {};
    char exeDir[kPathRoom] = {};
    char restart[16] = "--restart";
    char silent[16] = "--silent";
    // Null-terminated argument vectors; the kept arguments' texts live in `kept`.
    std::vector<std::string> kept;
    std::vector<char*> announceArgs;
    std::vector<char*> silentArgs;
    // A program that never registered its hooks (a tool, a test program) is not started again.
    bool startNew = false;
    std::int64_t limitMs = 10000;
};

// The plan in force; null until the first guard or SetRestartHooks. Safe on the fault path.
const Prepared* Plan();
// Makes the plan of a program without hooks, unless there is one.
void EnsurePrepared();
// The application's shutdown as registered; empty before SetRestartHooks.
std::function<void()> ShutdownHook();

// ---- the crash record and the restart allowance (ExceptionRecord.cpp) ----

// Appends the record line with its CR LF; false when the line could not be written whole (or no
// plan), and then none of it stays.
bool WriteRecord(const platform::ExceptionRecord& record);
// The calling thread is inside WriteRecord (a fault there must not write again).
bool WritingRecord();
using Allowance = Exception::RestartAllowance;
// Records this restart where it can be kept; kLimitReached when the limit is reached, kUncounted
// when it can be kept nowhere (never kUnderWay).
Allowance TakeAllowance(const Prepared& plan);
// The environment entry that hands the restart times to the new copy ("NAME=t1,t2,..."); null
// until TakeAllowance has granted a restart.
const char* HandedTimes();

// ---- the end of the process (ExceptionShutdown.cpp) ----

// Waits for the thread that ends the process to do so.
[[noreturn]] void WaitForEnd();
// Another thread runs a restart.
bool RestartedByOtherThread();
// A fault can no longer restart: another thread restarts, or the session ends (on any thread).
bool RestartClosed();
// Makes the calling thread the one that restarts; false when another thread already does, or
// when the session's end is under way (then no new copy may start). Asked again on the
// restarting thread itself (from within the shutdown, or a fault in it), the shutdown is given up
// and the restart finished at once.
bool ClaimRestart();
// The restart of a fault, once this thread has claimed it.
[[noreturn]] void RestartAfterFault();
// The watchdog's thread, made once; what it needs is made now, so arming it later allocates
// nothing.
void StartWatchdog();
// The handling of a fault must end within ms (else the watchdog restarts or ends the process);
// each arming is matched by one disarming.
void ArmFaultWatchdog(std::int64_t ms);
void DisarmFaultWatchdog();

}  // namespace exception_internal
