#pragma once
// Starting a program the way the shell does: a verb, a file, a parameters text and a working
// folder.
//
// The file is an absolute path, or one of the system tools' bare names "certUtil.exe",
// "regsvr32.exe" and "cmd.exe" (any case). A tool always starts the platform's own stand-in
// program (SystemToolsPath, built with the project), never a file found on PATH or in the working
// folder. Any other bare or relative name fails with ERROR_FILE_NOT_FOUND.
//
// Verbs: "" and "open" start the program; "runas" starts it with administrator rights. A caller
// that has them starts it so at once; any other caller asks the user first, the way message boxes
// ask (platform/ui/ui.h: the script, else the terminal, else the default, which declines). A
// refusal fails with ERROR_CANCELLED. A program started with the rights has the administrator test
// true (platform/files/user.h), and so do the programs it starts in turn.
//
// The parameters are split as a command line (platform/process/cmdline.h). A start whose process is
// kept is the caller's child: wait for it and read its exit code through the handle
// (platform/process/processes.h), then close it; a hidden one (SW_HIDE) reads and writes /dev/null,
// a shown one shares the caller's standard input and output. One not kept is detached: it leads a
// session of its own and reads and writes /dev/null, so it outlives the caller and neither holds
// nor waits on the caller's terminal or output (a pipe the caller writes to ends with the caller),
// and it is reaped when it ends.
#include <string>

#include "platform/process/processes.h"
#include "platform/system/errors.h"

namespace platform {

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;

struct ShellExecuteInfo {
    std::string verb;
    std::string file;
    std::string parameters;
    std::string directory;  // the child's working folder; empty: the caller's
    int show = SW_SHOWNORMAL;
    bool keepProcess = false;
    HPROCESS process = nullptr;  // out: the child, when kept
    long error = ERROR_SUCCESS;  // out: why it did not start
};

// True when the program started.
bool ShellExecuteEx(ShellExecuteInfo& info);

// The stand-in program of the system tools (its first argument names the tool).
std::string SystemToolsPath();
// The tool's own spelling for a bare name of one of the system tools; null for any other name.
const char* SystemToolName(std::string_view file);

}  // namespace platform
