#pragma once
// What the installation, the uninstallation and the installer dialog need from the application:
// its paths and the ending of other copies. The application object gives it (app/Setup.cpp);
// tests give their own.
#include <string>

#include "platform/windows.h"

struct SetupPaths {
    std::string exePath;  // the running program file
    std::string localAppDataDir;
    std::string installDir;        // localAppDataDir + "/ZAVO3.1"
    std::string installedExePath;  // installDir + "/ZAVO3.1.exe"
};

class SetupLink {
public:
    virtual ~SetupLink() = default;
    virtual const SetupPaths& Paths() = 0;
    // Ends every other running copy of the program.
    virtual void TerminateOtherInstances() = 0;
    // The first top-level window of a process with this program file name (any case) and this
    // title; empty when there is none.
    virtual platform::WindowRef FindProcessWindow(const char* imageName, const char* title) = 0;
};

// Message boxes of the installation, titled with the application's name: the string-table entry
// `stringId`, expanded with the arguments. Returns the button chosen.
int ShowSetupMessage(unsigned flags, unsigned stringId, ...);
