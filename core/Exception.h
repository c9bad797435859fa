#pragma once
// Crash guard, restart and worker threads.
//
// Every thread runs under one translator: a processor fault appends one line to "crush.log" in the
// program's folder and restarts the program. Worker threads start through StartThread so that the
// translator is in place before their body runs. Core knows nothing of the application: the
// application registers its shutdown and its paths through SetRestartHooks at start-up.
//
// Defined by job: the translator and what the fault path prepares at start in Exception.cpp, the
// crash record and the restart allowance in ExceptionRecord.cpp, the end of the process (restart,
// shutdown, watchdog) in ExceptionShutdown.cpp, the worker threads and Run in ExceptionThreads.cpp.
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/fault.h"

class Exception {
public:
    // Installs the translator on the calling thread; it stays installed after the guard is gone.
    Exception();
    virtual ~Exception();

    struct RestartHooks {
        // The application's shutdown; runs on the thread that restarts (it may be any thread).
        std::function<void()> shutdown;
        // Full path of the running program and its folder (no trailing separator); empty: the
        // running program file and its folder.
        std::string exePath;
        std::string exeDir;
        // Title of the crash message box; empty: the program's file name without extension.
        std::string appName;
        // Options the new copy gets after the restart's own, so that it runs in the same mode
        // ("--debug").
        std::vector<std::string> keptArguments;
        // A restart whose shutdown has not finished after this time starts the new instance and
        // ends the process anyway; so does a fault whose handling hangs.
        std::chrono::milliseconds shutdownLimit{10000};
    };
    // Until this is called, a restart (or a fault) runs no shutdown and starts nothing: it only
    // ends the process (a fault after writing its record). The paths are taken as they are now:
    // what the fault path needs is prepared here, in memory it can use without allocating.
    static void SetRestartHooks(RestartHooks hooks);

    // The translator: writes the crash record and restarts; returns when the user cancels or when
    // another thread is already restarting.
    static void Translate(unsigned code, platform::ExceptionPointers* pointers);

    // Runs the shutdown, starts the program anew ("--restart", plus "--silent" when announce is
    // false, then the kept arguments) in its folder and ends the process with exit code 1. Only one
    // restart runs per process: while another restart or the end of the session is under way it
    // throws RestartDeclined instead, which unwinds the caller's thread to its end (ThreadMain
    // ends the thread quietly), since that shutdown may be waiting to join this very thread.
    [[noreturn]] static void Restart(bool announce);
    struct RestartDeclined {};

    // Whether a restart may go ahead, and why not.
    enum class RestartAllowance {
        kGranted,
        kLimitReached,  // the allowance is used up
        kUncounted,     // the restart could be recorded nowhere
        kUnderWay,      // a restart or the end of the process is already under way
    };
    // For a restart that is not a fault's (repeated TLS handshake failures): counts it against the
    // allowance that the fault restarts share (5 within 10 minutes). Anything but kGranted: the
    // caller does not restart, and says why.
    static RestartAllowance TakeRestartAllowance();

    // Guards the calling thread and starts a thread that runs ThreadMain with a copy of function.
    // The caller owns the result and ends it with StopThread once the thread was told to stop.
    // Throws std::system_error when the thread cannot be created.
    static std::thread* StartThread(std::function<void()> function);

    // Body of every worker thread: guards it, runs function; a C++ exception that leaves function
    // is logged as an error and ends the thread (RestartDeclined without a line), as does a fault
    // whose restart was cancelled.
    static void ThreadMain(std::function<void()> function);

    // Joins thread unless it is the calling thread (a stop operation run by a restart on that
    // very thread), the thread that runs a restart, or not joinable. True when it was joined; the
    // object is never deleted here.
    static bool JoinThread(std::thread* thread);

    // Ends the ownership of a worker thread: joins it, or detaches it when it is the calling thread
    // (a restart runs the shutdown on that very thread); then deletes it and sets thread to null.
    // Nothing happens for null. The thread must have been told to stop before.
    static void StopThread(std::thread*& thread);

    // The shutdown at the end of the session or of the message loop (the application's exit),
    // around its work. Only one shutdown runs per process: when a restart runs on another thread,
    // Begin waits for it to end the process (it does not return); when another thread's shutdown
    // is under way, Begin waits until it is done. On the restarting thread itself (the
    // restart's own shutdown) both do nothing. Otherwise Begin arms the watchdog, which ends the
    // process with exitCode when the shutdown takes longer than the restart's limit, and a
    // fault restart from then on only records its fault. Calls may nest on one thread.
    static void BeginShutdown(int exitCode);
    static void EndShutdown();

    // Ends the process at once (a further end signal while a shutdown runs): a restart under
    // way starts its new copy and ends with 1, a shutdown ends with its exit code, and without
    // either the process ends with exitCode. Allocates nothing.
    [[noreturn]] static void EndNow(int exitCode);

    // True once a restart has begun (on any thread); the process is then about to end.
    static bool RestartUnderWay();
    // The thread runs a restart's shutdown (a faulted worker, a restart command): stops let it
    // go instead of waiting for it, as it never gets back to its body.
    static bool RunsTheRestart(std::thread::id thread);

    // Runs body on the calling thread under the guard with a recovery point; for the main
    // message loop, whose result is then -1. False when a fault ended body and no restart
    // followed (the user cancelled). When another thread restarts, it does not return.
    // A fault on a guarded thread outside any recovery point is still translated, but on the
    // signal stack, and the process ends if that returns: long-running code belongs under Run.
    static bool Run(const std::function<void()>& body);

    // One line of the crash record without its line end (exposed for tests).
    static std::string RecordLine(const platform::ExceptionRecord& record, const std::tm& localTime,
                                  int milliseconds);
    // The text of the crash message box (string-table entries 149 to 151).
    static std::string MessageText(const platform::ExceptionRecord& record);
};
