// The self-update on the application's side: the check after each load of the server
// configuration, the record of a finished download, the page's request, the hand-over to the new
// program, the new program's "--update" run and the first normal start after it.
#include <string>

#include "app/SingleInstance.h"
#include "app/ZAVO3.h"
#include "core/Format.h"
#include "net/FileHash.h"
#include "platform/files/fs.h"
#include "platform/process/spawn.h"
#include "platform/shell/shellexec.h"
#include "platform/system/clock.h"
#include "platform/ui/ui.h"
#include "resources/UiTables.h"
#include "setup/Installation.h"
#include "setup/SetupLink.h"
#include "setup/UpdateRules.h"

namespace {

constexpr const char* kFile = "Update.cpp";
constexpr const char* kCommandTag = "ZAVO3::CommandThread";

// The "--update" run tries the copy once and then this many times more, this far apart.
constexpr int kCopyRetries = 5;
constexpr int kCopyRetryMs = 1000;

// Only the user may run the verified program.
constexpr unsigned kProgramMode = 0700;

}  // namespace

void ZAVO3::CheckForUpdate(bool handOver) {
    const auto offered = serverConfig.GetString(ServerKeys::kApplicationVersion);
    const auto hash = serverConfig.GetString(ServerKeys::kApplicationFileHash);
    if (offered && VersionSortsBefore(productVersionText, *offered)) return;
    if (!hash || *hash == exeHash) return;
    // The hash names a folder: nothing but 64 hexadecimal digits may do that.
    if (!IsProgramHash(*hash)) {
        ZAVO_LOG(LOG_WARN, kCommandTag,
                 "更新プログラムのハッシュ値が正しくないため、更新しません。");
        return;
    }
    // Handed over once and refused for its authority: fetched again, it would be refused again.
    if (platform::fs::IsRegularFile(RefusedUpdatePath(updateDir, *hash))) {
        ZAVO_LOG(LOG_INFO, kCommandTag,
                 "新しいバージョン[{%s}]の ZAVO3.1 は証明書を登録できなかったため、更新しません。",
                 *hash);
        return;
    }
    const std::string target = UpdateTargetPath(updateDir, *hash, exeFileName);
    const std::string stored = Sha256FileOrEmpty(target);
    if (stored != *hash) {
        ZAVO_LOG(LOG_INFO, kCommandTag,
                 "新しいバージョン[{%s}]の ZAVO3.1 のダウンロードを開始します。", *hash);
        downloader.Stop();
        const int retry = Config::Read(ServerConfigSettings::reloadRetry);
        const int interval = Config::Read(ServerConfigSettings::reloadInterval);
        downloader.Start(*this, &serverConfig, target, interval * 1000, retry * 1000);
        return;
    }
    SetPendingUpdate(target);
    ZAVO_LOG(LOG_INFO, kCommandTag,
             "新しいバージョン[{%s}]の ZAVO3.1 のダウンロードはダウンロード済みです。", stored);
    if (handOver) ApplyUpdate();
}

void ZAVO3::UpdateDownloaded(const std::string& path) {
    const std::string expected = StoredProgramHash(updateDir, exeFileName, path);
    if (expected.empty()) return;
    if (Sha256FileOrEmpty(path) != expected) {
        // Not the offered program: nothing of it stays, and the next check downloads again.
        ZAVO_LOG(LOG_WARN, kCommandTag,
                 "更新プログラム[{%s}]のハッシュ値が一致しないため、削除します。", path);
        platform::fs::RemoveTree(platform::fs::ParentPath(path));
        return;
    }
    SetPendingUpdate(path);
    PostCommand(COMMAND_NOTIFY_INFO, zavo_resources::IDS_UPDATE_AVAILABLE, "");
}

void ZAVO3::SetPendingUpdate(const std::string& path) {
    pendingUpdatePath = path;
    // After the path: a connection thread that sees the flag may ask for the hand-over.
    updatePending.store(!path.empty());
}

bool ZAVO3::RequestUpdate() {
    if (debugMode || Config::Read(UpdateSettings::autoUpdate) == 0 || !updatePending.load() ||
        serverConfig.Paused())
        return false;
    PostCommand(COMMAND_APPLY_UPDATE, 0, "");
    return true;
}

int ZAVO3::ApplyUpdate() {
    if (debugMode || Config::Read(UpdateSettings::autoUpdate) == 0 || pendingUpdatePath.empty() ||
        updateStarted)
        return 1;
    // The file may have changed since it was checked: only the verified program is started.
    const std::string path = pendingUpdatePath;
    if (Sha256FileOrEmpty(path) != StoredProgramHash(updateDir, exeFileName, path)) {
        SetPendingUpdate({});
        ZAVO_LOG(LOG_WARN, "ZAVO3::ApplyUpdate",
                 "更新プログラム[{%s}]のハッシュ値が一致しないため、実行しません。", path);
        return 1;
    }
    updateStarted = true;
    MainFrame* frame = Frame();
    if (frame) frame->RemoveTrayIcon();
    // The new copies save the Internet settings they find: they must find the user's own.
    RestoreInternetSettings();

    platform::fs::SetMode(path, kProgramMode);
    platform::ShellExecuteInfo info;
    info.file = path;
    info.parameters = "--update";
    info.directory = updateDir;
    info.show = platform::SW_SHOWNORMAL;
    if (platform::ShellExecuteEx(info)) {
        EndForUpdate();
        return 0;
    }
    ShowSetupMessage(platform::MB_OK, zavo_resources::IDS_UPDATE_START_FAILED, path.c_str(),
                     static_cast<int>(info.error));
    // The program runs on: its menu stays reachable.
    if (frame) frame->RestoreTrayIcon();
    return -1;
}

void ZAVO3::EndForUpdate() {
    log.Stop();
    platform::ExitProcess(0);
}

void ZAVO3::RunUpdate() {
    TerminateOtherInstances();
    const std::string hash = Sha256FileOrEmpty(exePath);
    // This version's endpoint certificate may come from another authority than the installed
    // one's: unless the browser trusts it, no page could reach the endpoint. Without that trust
    // the installed program stays, and this copy goes, leaving a mark in its folder, so that no
    // start hands over to it or fetches it again.
    const long trust = IsRootCertInstalled() ? 0 : TrustRootCertForUser();
    if (trust != 0) {
        ShowSetupMessage(platform::MB_OK, zavo_resources::IDS_CERTIFICATE_FAILED,
                         static_cast<int>(trust));
        const std::string folder = platform::fs::ParentPath(exePath);
        if (!hash.empty() && platform::fs::FileName(folder) == hash) {
            const std::string mark = RefusedUpdatePath(platform::fs::ParentPath(folder), hash);
            platform::fs::RemoveTree(folder);
            if (platform::fs::CreateDirectories(folder)) platform::fs::WriteFile(mark, "");
        }
    } else {
        ReplaceInstalled(hash);
    }

    platform::ShellExecuteInfo info;
    info.file = installedExePath;
    info.directory = installDir;
    info.show = platform::SW_SHOWNORMAL;
    platform::ShellExecuteEx(info);
}

void ZAVO3::ReplaceInstalled(const std::string& hash) {
    ReplaceResult result = hash.empty() ? ReplaceResult::SourceNotRead
                                        : ReplaceProgram(exePath, installedExePath, hash);
    platform::StopSignal pause;  // never stopped: the waits between the tries
    for (int retry = 0; result == ReplaceResult::Failed && retry < kCopyRetries; ++retry) {
        pause.WaitFor(kCopyRetryMs);
        result = ReplaceProgram(exePath, installedExePath, hash);
    }
    if (result != ReplaceResult::Done)
        ShowSetupMessage(platform::MB_OK, zavo_resources::IDS_UPDATE_COPY_FAILED);
}

void ZAVO3::FinishUpdate() {
    if (!IsProgramHash(exeHash) ||
        !platform::fs::IsRegularFile(UpdateTargetPath(updateDir, exeHash, exeFileName)))
        return;
    platform::fs::RemoveTree(updateDir);
    WriteUninstallEntry();
    const std::string text = FormatResourceString(
        zavo_resources::IDS_UPDATED, version.productVersion[0], version.productVersion[1],
        version.productVersion[2], version.productVersion[3], version.fileVersion[0],
        version.fileVersion[1], version.fileVersion[2], version.fileVersion[3]);
    if (MainFrame* frame = Frame()) frame->ShowBalloon(COMMAND_NOTIFY_INFO, text.c_str());
}

void ZAVO3::StopDownloader() { downloader.Stop(); }
