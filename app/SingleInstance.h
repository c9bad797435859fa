#pragma once
// One copy of the program per user session, and the ending of other copies.
#include <memory>
#include <optional>
#include <vector>

#include "platform/process/mutex.h"
#include "platform/process/processes.h"
#include "platform/process/windows.h"

// Name of the single-instance mutex.
extern const char* const kInstanceMutexName;

// What finding and ending other copies needs from the system; tests give fakes.
class InstanceSystem {
public:
    class Process {
    public:
        virtual ~Process() = default;
        virtual bool Wait(int ms) = 0;  // true once ended
        virtual bool Terminate() = 0;
    };

    virtual ~InstanceSystem() = default;
    virtual std::optional<std::vector<platform::ProcessInfo>> Snapshot() = 0;
    virtual std::vector<platform::WindowRef> Windows() = 0;  // newest first
    virtual std::unique_ptr<Process> Open(int pid, unsigned long long startTime) = 0;
    virtual bool SendDestroy(const platform::WindowRef& window) = 0;
    virtual int SelfPid() = 0;
    virtual void Sleep(int ms) = 0;

    // The system itself.
    static InstanceSystem& Real();
};

// The newest top-level window of a process whose image name equals `imageName` without
// regard to case; with a title, only a window with exactly that title. Empty when none.
platform::WindowRef FindProcessWindow(InstanceSystem& sys, const char* imageName,
                                      const char* title);
platform::WindowRef FindProcessWindow(const char* imageName, const char* title);

// Ends every other running copy: first each copy with a program window is asked to close
// (and ended when it does not within 1 s), then every other process named exactly
// "ZAVO3.1.exe" is ended.
void TerminateOtherInstances(InstanceSystem& sys);
void TerminateOtherInstances();

// Takes the single-instance mutex for this copy; alreadyExists when another copy holds it. Right
// after other copies were ended (afterEnding), one that is still on its way out may hold it a
// little longer: it is then tried again for up to 2 s.
platform::MutexResult TakeInstanceMutex(InstanceSystem& sys, bool afterEnding);
platform::MutexResult TakeInstanceMutex(bool afterEnding);
