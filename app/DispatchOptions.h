#pragma once
// Which way the start-up goes, from the options of the command line.
#include <string>

class Arguments;

enum class StartAction {
    Monitor,    // end every other running copy, then end
    Install,    // install (administrators only), then end
    Update,     // hand over to the installed program, then end
    Uninstall,  // ask, uninstall, then end
    Installer,  // not in the install folder: the installer dialog, then end
    Normal,     // the program starts
};

struct StartOptions {
    bool monitor = false;
    bool install = false;
    bool update = false;
    bool uninstall = false;
    bool debug = false;
    bool restart = false;
    bool silent = false;

    static StartOptions From(const Arguments& args);
};

// The first test that holds decides. "--install" counts only for an administrator; the
// folders are compared byte for byte, so a folder that differs only in case is another folder.
StartAction DispatchOptions(const StartOptions& options, bool isAdmin, const std::string& exeDir,
                            const std::string& installDir);
