#pragma once
// The stand-ins of the system tools that the installation starts by name
// (platform/shell/shellexec.h): one program, whose first argument names the tool. Each run appends
// one journal event (platform/ui/ui.h)
//   tool TAB <tool> TAB <its arguments joined by blanks> TAB <working folder> TAB <exit code>
//
// certUtil.exe [-user] -addstore <store> <file>: adds every certificate of the PEM (or DER) file
//   to the machine's store (the user's with -user). [-user] -repairstore <store> <thumbprint>
//   <inf>: sets the certificate's friendly name from the line 11 = "..." of the inf file's
//   [Properties] section (a leading "{text}" dropped). Relative files are in the working folder.
// regsvr32.exe [/u] [/s] <file>: registers nothing; the request is journalled.
// cmd.exe /C <commands>: the commands, separated by "&", run in order: "sleep <seconds>" and
//   "rd /S /Q <name>" (a folder of the working folder, with everything in it).
//
// Exit code 0 on success, else a system result code (platform/system/errors.h). Tests force a
// tool's exit code with a line of the platform settings (platform/files/settings.h):
// "certutil.addstore.exit", "certutil.repairstore.exit", "regsvr32.exit" or "cmd.exit" = <code>;
// the tool then does nothing and ends with that code. "certutil.addstore.also" = <file> makes
// -addstore take that file's certificates with the named file's, as if the file had been swapped.
#include <string>
#include <vector>

namespace platform {

// args[0] names the tool. Returns the exit code.
int RunSystemTool(const std::vector<std::string>& args);

}  // namespace platform
