/*
 * Starts a program for a verb, file, parameters and folder. The verb picks a plain or an elevated
 * start. A system tool's name is turned into the tools program, with the tool's spelling as its
 * first argument, and any other file must be an existing absolute path. The child gets the
 * caller's environment with the platform root, and when elevated the mark, set afresh. Hidden or
 * detached children get /dev/null as their standard streams.
 */
#include "platform/shell/shellexec.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

extern char** environ;

#include "platform/files/fs.h"
#include "platform/files/paths.h"
#include "platform/files/user.h"
#include "platform/process/cmdline.h"
#include "platform/process/spawn.h"
#include "platform/system/text.h"
#include "platform/ui/ui.h"

#ifndef ZAVO_SYSTEM_TOOLS
#define ZAVO_SYSTEM_TOOLS ""
#endif

namespace platform {
namespace {

// These spellings are what SystemToolName returns and what the tools program receives as its first
// argument; matching against them ignores ASCII case.
constexpr const char* kTools[] = {"certUtil.exe", "regsvr32.exe", "cmd.exe"};

// In the program's language, as its own questions are.
bool AskConsent(const ShellExecuteInfo& info) {
    const std::string text =
        "次のプログラムを管理者権限で実行します。\n宜しいですか？\n\nプログラム：" + info.file +
        "\nパラメータ：" + info.parameters + "\nフォルダ：" + info.directory;
    return MessageBox(text, "管理者権限の確認", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

// The caller's environment; the child shares the platform root, and an elevated child carries
// the mark of its rights.
std::vector<std::string> ChildEnvironment(bool elevated) {
    const std::string rootKey = "ZAVO_PLATFORM_ROOT=";
    const std::string markKey = std::string(kElevatedVariable) + "=";
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view v(*e);
        // Old copies of the root, and when elevated of the mark, are dropped so that the values
        // appended below are the only ones; a plain start keeps any mark the caller carries, so
        // the rights pass down a chain of starts.
        if (v.starts_with(rootKey) || (elevated && v.starts_with(markKey))) continue;
        env.emplace_back(v);
    }
    env.push_back(rootKey + PlatformRoot());
    if (elevated) env.push_back(markKey + "1");
    return env;
}

}  // namespace

std::string SystemToolsPath() { return ZAVO_SYSTEM_TOOLS; }

const char* SystemToolName(std::string_view file) {
    for (const char* tool : kTools)
        if (EqualsIgnoringAsciiCase(file, tool)) return tool;
    return nullptr;
}

bool ShellExecuteEx(ShellExecuteInfo& info) {
    info.process = nullptr;
    info.error = ERROR_SUCCESS;
    auto fail = [&](long error) {
        info.error = error;
        return false;
    };
    bool elevated = false;
    if (EqualsIgnoringAsciiCase(info.verb, "runas"))
        elevated = true;
    else if (!info.verb.empty() && !EqualsIgnoringAsciiCase(info.verb, "open"))
        return fail(ERROR_NO_ASSOCIATION);

    SpawnRequest request;
    if (const char* tool = SystemToolName(info.file)) {
        request.path = SystemToolsPath();
        request.args.push_back(tool);
    } else {
        request.path = fs::ToNative(info.file);
        // Any result not starting with '/' fails, so a bare or relative name is never looked up
        // anywhere else.
        if (request.path.empty() || request.path[0] != '/') return fail(ERROR_FILE_NOT_FOUND);
    }
    if (!fs::IsRegularFile(request.path)) return fail(ERROR_FILE_NOT_FOUND);
    for (std::string& a : SplitCommandLine(info.parameters)) request.args.push_back(std::move(a));
    request.workDir = fs::ToNative(info.directory);
    if (!request.workDir.empty() && !fs::IsDirectory(request.workDir)) return fail(ERROR_DIRECTORY);

    // Consent is asked only for runas from a caller that is not an administrator, and only after
    // the file and folder checks have passed.
    if (elevated && !IsUserAnAdmin() && !AskConsent(info)) return fail(ERROR_CANCELLED);
    request.environment = ChildEnvironment(elevated);
    request.newSession = !info.keepProcess;

    // A detached program outlives this one: it must not keep this one's terminal or output
    // (a pipe reading them would stay open). The program keeps its own log.
    int nullFd = -1;
    if (info.show == SW_HIDE || !info.keepProcess) {
        nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        request.stdinFd = request.stdoutFd = request.stderrFd = nullFd;
    }
    int error = 0;
    const ProcessId pid = SpawnProcess(request, &error);
    // Closed whether the spawn succeeded or not, so this call leaves no descriptor open.
    if (nullFd >= 0) ::close(nullFd);
    if (pid < 0) return fail(ErrorFromErrno(error));

    HPROCESS child = OpenChildProcess(pid);
    if (info.keepProcess)
        info.process = child;
    else
        CloseProcess(child);  // reaped once it ends
    return true;
}

}  // namespace platform
