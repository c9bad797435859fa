// Ending and removing the predecessor versions, and the settings their browser add-on left.
#include <optional>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "platform/files/fs.h"
#include "platform/files/paths.h"
#include "platform/files/user.h"
#include "platform/process/cmdline.h"
#include "platform/process/processes.h"
#include "platform/process/windows.h"
#include "platform/registry/registry.h"
#include "platform/shell/shellexec.h"
#include "setup/Installation.h"

namespace {

constexpr const char* kFile = "Predecessors.cpp";
constexpr const char* kTag = "ZAVO3::Install";

constexpr int kCloseWaitMs = 3000;
// After the predecessor is ended: long enough for the kernel to take it down.
constexpr int kTerminateWaitMs = 1000;
constexpr std::uint32_t kValueBuffer = 256;

constexpr const char* kAddOnExceptionsKey =
    "SOFTWARE\\Microsoft\\Internet Explorer\\Safety\\ActiveXFilterExceptions";
constexpr const char* kAddOnDomainsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\Stats\\"
    "{2D8F4B17-A6C3-4E59-B0D1-9C47E2F358A6}\\iexplore\\AllowedDomains";
constexpr const char* kAppPathsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
constexpr const char* kProductKeys[] = {
    "SOFTWARE\\Classes\\Installer\\Features\\9A26D41CB8E537B4F9E2807A3D6BC159",
    "SOFTWARE\\Classes\\Installer\\Products\\9A26D41CB8E537B4F9E2807A3D6BC159"};

const char* const kZavo2Controls[] = {"zavo2ocx.ocx", "webpadctl.dll", nullptr};
const char* const kZavo3Controls[] = {"webpadctl.dll", nullptr};

using platform::HKEY;

// Opens a key with full access; null when it cannot be opened.
HKEY OpenFull(HKEY root, const char* path) {
    HKEY key = nullptr;
    return platform::RegOpenKeyEx(root, path, platform::KEY_ALL_ACCESS, &key) ==
                   platform::ERROR_SUCCESS
               ? key
               : nullptr;
}

// A text value of at most kValueBuffer bytes, ended at its returned size and at its first NUL.
// Absent when the key or the value is missing, is no text or is longer.
std::optional<std::string> ReadText(HKEY parent, const char* subkey, const char* name) {
    HKEY key = nullptr;
    if (platform::RegOpenKeyEx(parent, subkey, platform::KEY_QUERY_VALUE, &key) !=
        platform::ERROR_SUCCESS)
        return std::nullopt;
    char buffer[kValueBuffer];
    std::uint32_t size = sizeof buffer;
    std::uint32_t type = 0;
    const long rc = platform::RegQueryValueEx(key, name, &type, buffer, &size);
    platform::RegCloseKey(key);
    if (rc != platform::ERROR_SUCCESS ||
        (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ))
        return std::nullopt;
    std::string text(buffer, size);
    return text.substr(0, text.find('\0'));
}

// The folder a predecessor's registry text names.
std::string FolderOf(const Predecessor& p, const std::string& text) {
    std::string path = platform::fs::ToNative(
        p.folderOfCommandLine ? platform::ProgramOfCommandLine(text).program : text);
    if (p.folderOfCommandLine) return platform::fs::ParentPath(path);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool Inside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (folder == "/" || path[folder.size()] == '/');
}

// Whether the canonical folder may be emptied and removed: it holds the predecessor's program,
// and it is none of the system's or the user's folders and has nothing to do with this
// program's own install folder.
bool MayRemove(const std::string& folder, const Predecessor& p, const AppPaths& paths) {
    if (folder.empty() || folder[0] != '/' || platform::IsProtectedFolder(folder)) return false;
    // The folder is handed to the unregistering tool inside double quotes: one in its name would
    // end the quoted path and make the rest further arguments.
    if (folder.find('"') != std::string::npos) return false;
    std::string install = platform::fs::CanonicalPath(paths.installDir);
    if (install.empty()) install = paths.installDir;
    if (folder == install || Inside(install, folder) || Inside(folder, install)) return false;
    const std::string root = platform::fs::CanonicalPath(platform::PlatformRoot());
    if (!root.empty() && (folder == root || Inside(root, folder))) return false;
    return platform::fs::IsRegularFile(folder + "/" + p.programFile);
}

void Unregister(const std::string& folder, const char* control) {
    platform::ShellExecuteInfo info;
    info.verb = "runas";
    info.file = "regsvr32.exe";
    info.parameters = "/u /s \"" + folder + "/" + control + "\"";
    info.directory = folder;
    info.show = platform::SW_HIDE;
    info.keepProcess = true;
    if (!platform::ShellExecuteEx(info)) return;
    platform::WaitForProcess(info.process, -1);
    std::uint32_t ignored = 0;
    platform::GetExitCodeProcess(info.process, &ignored);
    platform::CloseProcess(info.process);
}

}  // namespace

const Predecessor kPredecessors[2] = {
    {"ZAVO2.exe", "ZAVO2", "ZAVO2", "ZAVO2", "UninstallString", true, "ZAVO2.exe", kZavo2Controls},
    {"ZAVO3.exe", "ZAVO3", "ZAVO3", "{C14D62A9-5E8B-4B73-9F2E-08A7D3B61C95}", "InstallLocation",
     false, nullptr, kZavo3Controls},
};

void Installation::EndPredecessors() {
    for (const Predecessor& p : kPredecessors) EndProgram(p);
}

void Installation::EndProgram(const Predecessor& p) {
    const platform::WindowRef window = link_.FindProcessWindow(p.programFile, p.windowTitle);
    if (!window) return;
    // A process that cannot be opened is left alone: there is nothing to wait for or end.
    platform::HPROCESS process = platform::OpenProcess(window.pid, window.startTime);
    if (!process) return;
    platform::SendDestroy(window);
    if (!platform::WaitForProcess(process, kCloseWaitMs)) {
        platform::TerminateProcess(process);
        platform::WaitForProcess(process, kTerminateWaitMs);
    }
    platform::CloseProcess(process);
}

void Installation::RemoveAddOnSettings() {
    const HKEY user = platform::HKEY_CURRENT_USER;
    if (HKEY key = OpenFull(user, kAddOnExceptionsKey)) {
        platform::RegDeleteValue(key, ServiceDomain());
        platform::RegCloseKey(key);
    }
    if (HKEY key = OpenFull(user, kAddOnDomainsKey)) {
        platform::RegDeleteTree(key, ServiceDomain());
        platform::RegCloseKey(key);
    }
    for (const Predecessor& p : kPredecessors) {
        if (HKEY key = OpenFull(user, kRunKey)) {
            platform::RegDeleteValue(key, p.runValue);
            platform::RegCloseKey(key);
        }
    }
}

void Installation::RemovePredecessorInstallations() {
    const HKEY machine = platform::HKEY_LOCAL_MACHINE;
    if (HKEY uninstall = OpenFull(machine, kUninstallKey)) {
        for (const Predecessor& p : kPredecessors) RemovePredecessor(uninstall, p);
        for (const char* key : kProductKeys) platform::RegDeleteTree(machine, key);
        platform::RegCloseKey(uninstall);
        return;
    }
    for (const char* key : kProductKeys) platform::RegDeleteTree(machine, key);
}

void Installation::RemovePredecessor(HKEY uninstall, const Predecessor& p) {
    const std::optional<std::string> text = ReadText(uninstall, p.uninstallSubkey, p.folderValue);
    if (!text) return;
    const std::string named = text->empty() ? std::string() : FolderOf(p, *text);
    const std::string folder = named.empty() || !platform::fs::IsDirectory(named)
                                   ? std::string()
                                   : platform::fs::CanonicalPath(named);
    bool removable = !folder.empty() && MayRemove(folder, p, link_.Paths());
    if (!folder.empty() && !removable) {
        ZAVO_LOG(LOG_WARN, kTag, "旧バージョンのフォルダではないため、削除しません:{%s}", named);
    }
    if (removable) {
        for (const char* const* c = p.controls; *c; ++c) Unregister(folder, *c);
    }
    if (p.appPath) {
        if (HKEY appPaths = OpenFull(platform::HKEY_LOCAL_MACHINE, kAppPathsKey)) {
            platform::RegDeleteTree(appPaths, p.appPath);
            platform::RegCloseKey(appPaths);
        }
    }
    platform::RegDeleteTree(uninstall, p.uninstallSubkey);
    if (removable) RemoveFolder(folder);
}

void Installation::RemoveFolder(const std::string& folder) {
    std::vector<platform::fs::DirEntry> entries;
    if (platform::fs::ListDirectory(folder, entries)) {
        for (const auto& e : entries) platform::fs::RemoveTree(folder + "/" + e.name);
    }
    platform::fs::RemoveDirectory(folder);
}
