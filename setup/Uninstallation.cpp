/*
 * Removes the program for the current user in a fixed order: other running copies are ended first.
 * Then the log-in start value and the uninstall entry's tree are deleted from the user's registry,
 * and the user is told. Last, a hidden shell is started that waits a second and deletes the
 * install folder from its parent. A registry step whose key cannot be opened is skipped without a
 * message.
 */
#include "setup/Uninstallation.h"

#include "core/Logger.h"
#include "platform/registry/registry.h"
#include "platform/shell/shellexec.h"
#include "platform/ui/ui.h"
#include "resources/UiTables.h"
#include "setup/Installation.h"

namespace {

constexpr const char* kFile = "Uninstallation.cpp";
constexpr const char* kTag = "ZAVO3::Uninstall";

}  // namespace

int Uninstallation::Run() {
    link_.TerminateOtherInstances();
    platform::HKEY key = nullptr;
    if (platform::RegOpenKeyEx(platform::HKEY_CURRENT_USER, kRunKey, platform::KEY_ALL_ACCESS,
                               &key) == platform::ERROR_SUCCESS) {
        // Only the value under the run key is deleted; the key itself stays.
        platform::RegDeleteValue(key, kRunValue);
        platform::RegCloseKey(key);
    }
    if (platform::RegOpenKeyEx(platform::HKEY_CURRENT_USER, kUninstallKey, platform::KEY_ALL_ACCESS,
                               &key) == platform::ERROR_SUCCESS) {
        // The whole ZAVO3.1 subtree of the uninstall key goes, its values and subkeys together.
        platform::RegDeleteTree(key, "ZAVO3.1");
        platform::RegCloseKey(key);
    }
    ShowSetupMessage(platform::MB_OK | platform::MB_ICONINFORMATION,
                     zavo_resources::IDS_UNINSTALLED);
    // Started last and not waited for: the shell's one-second sleep lets this process end before
    // the folder is deleted.
    StartFolderRemoval();
    return 0;
}

void Uninstallation::StartFolderRemoval() {
    const std::string& folder = link_.Paths().localAppDataDir;
    // The removal names the install folder relative to this one: without it nothing is removed.
    if (folder.empty() || folder[0] != '/') {
        ZAVO_LOG(LOG_WARN, kTag,
                 "ローカルアプリケーションデータのフォルダが不明なため、"
                 "インストールフォルダを削除しません:{%s}",
                 folder);
        return;
    }
    platform::ShellExecuteInfo info;
    info.file = "cmd.exe";
    // rd runs in the folder set as the directory below, so the relative name ZAVO3.1 is the
    // install folder under it; /S takes its contents too and /Q asks nothing.
    info.parameters = "/C \"sleep 1 & rd /S /Q ZAVO3.1\"";
    info.directory = folder;
    info.show = platform::SW_HIDE;
    // The result is not checked; Run returns 0 either way.
    platform::ShellExecuteEx(info);
}
