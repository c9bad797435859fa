#pragma once
// What the installation, the uninstallation and the installer dialog need from the application:
// its paths and the ending of other copies. The application object gives it
// (app/InstallUninstall.cpp); tests give their own.
#include <string>

#include "platform/files/fs.h"
#include "platform/process/windows.h"

// The paths of a run, derived once from the running program's path and the local
// application-data folder: the application sets its own path members from them, and the setup
// code reads them.
struct AppPaths {
    std::string exePath;  // the running program file
    std::string exeDir;
    std::string confPath;     // exePath with the extension ".conf"
    std::string settingPath;  // exePath with the extension ".setting"
    std::string updateDir;    // exeDir + "/.update"
    std::string localAppDataDir;
    std::string installDir;        // localAppDataDir + "/ZAVO3.1"
    std::string installedExePath;  // installDir + "/ZAVO3.1.exe"

    static AppPaths From(const std::string& exePath, const std::string& localAppDataDir) {
        AppPaths p;
        p.exePath = exePath;
        p.confPath = platform::fs::ReplaceExtension(exePath, ".conf");
        p.settingPath = platform::fs::ReplaceExtension(exePath, ".setting");
        p.exeDir = platform::fs::ParentPath(exePath);
        p.localAppDataDir = localAppDataDir;
        p.installDir = localAppDataDir + "/ZAVO3.1";
        p.installedExePath = p.installDir + "/ZAVO3.1.exe";
        p.updateDir = p.exeDir + "/.update";
        return p;
    }
};

class SetupLink {
public:
    virtual ~SetupLink() = default;
    virtual const AppPaths& Paths() = 0;
    // Ends every other running copy of the program.
    virtual void TerminateOtherInstances() = 0;
    // The first top-level window of a process with this program file name (any case) and this
    // title; empty when there is none.
    virtual platform::WindowRef FindProcessWindow(const char* imageName, const char* title) = 0;
};

// Message boxes of the installation, titled with the application's name: the string-table entry
// `stringId`, expanded with the arguments. Returns the button chosen.
int ShowSetupMessage(unsigned flags, unsigned stringId, ...);
