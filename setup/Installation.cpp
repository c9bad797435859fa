// The order of the installation steps, start at log-in and the uninstall entry.
#include "setup/Installation.h"

#include <cstdarg>
#include <cstring>

#include "core/Format.h"
#include "core/Logger.h"
#include "platform/files/fs.h"
#include "platform/files/user.h"
#include "platform/process/module.h"
#include "platform/registry/registry.h"
#include "platform/system/stringtable.h"
#include "platform/ui/app.h"
#include "platform/ui/ui.h"

#ifndef ZAVO_SERVICE_DOMAIN
#define ZAVO_SERVICE_DOMAIN "zavo3.invalid"
#endif
#ifndef ZAVO_ABOUT_URL
#define ZAVO_ABOUT_URL "https://www.korvel.invalid/"
#endif

namespace {

constexpr const char* kFile = "Installation.cpp";

// A REG_SZ value: the text and its terminating NUL.
long SetText(platform::HKEY key, const char* name, const std::string& text) {
    return platform::RegSetValueEx(key, name, platform::REG_SZ, text.c_str(),
                                   static_cast<std::uint32_t>(text.size() + 1));
}

}  // namespace

const char* ServiceDomain() { return ZAVO_SERVICE_DOMAIN; }
const char* MakerAddress() { return ZAVO_ABOUT_URL; }

int ShowSetupMessage(unsigned flags, unsigned stringId, ...) {
    va_list args;
    va_start(args, stringId);
    const std::string pattern = platform::LoadString(stringId).value_or("");
    const std::string text = FormatStringV(pattern.c_str(), args);
    va_end(args);
    platform::ui::App* app = platform::ui::App::Current();
    const std::string caption = app && !app->appName.empty()
                                    ? app->appName
                                    : platform::ui::AppNameFromPath(platform::ModuleFileName());
    return platform::MessageBox(text, caption, flags);
}

std::uint32_t EstimatedSizeOf(std::uint64_t bytes) {
    return static_cast<std::uint32_t>(bytes / 1024);
}

InstallResult Installation::Run() {
    // The authority's working folder of an installation that was ended in its certificate step:
    // a run that finds the authority trusted has no step that would remove it.
    platform::fs::RemoveTree(CertificateWorkFolder(link_.Paths()));
    EndPredecessors();
    RemoveAddOnSettings();
    if (platform::IsUserAnAdmin()) RemovePredecessorInstallations();
    if (!IsRootCertInstalled()) {
        const InstallResult rc = InstallCertificate();
        if (rc != INSTALL_OK) return rc;
    }
    RegisterStartAtLogIn();
    WriteUninstallEntry();
    return INSTALL_OK;
}

void Installation::RegisterStartAtLogIn() {
    // Created when missing: a user's registry may not have the key yet, and without it the
    // program would never start at log-in.
    platform::HKEY run = nullptr;
    if (platform::RegCreateKeyEx(platform::HKEY_CURRENT_USER, kRunKey, platform::KEY_ALL_ACCESS,
                                 &run, nullptr) != platform::ERROR_SUCCESS)
        return;
    const long rc = SetText(run, kRunValue, link_.Paths().installedExePath);
    platform::RegCloseKey(run);
    if (rc != platform::ERROR_SUCCESS) {
        ZAVO_LOG(LOG_WARN, "ZAVO3::Install",
                 "ログイン時自動起動を設定できませんでした。(エラーコード:{%d})",
                 static_cast<int>(rc));
    }
}

void Installation::WriteUninstallEntry() {
    const AppPaths& paths = link_.Paths();
    platform::HKEY entry = nullptr;
    if (platform::RegCreateKeyEx(platform::HKEY_CURRENT_USER, kUninstallEntryKey,
                                 platform::KEY_ALL_ACCESS, &entry,
                                 nullptr) != platform::ERROR_SUCCESS)
        return;
    SetText(entry, "DisplayName", "ZAVO3.1");
    SetText(entry, "DisplayVersion", "3.1");
    SetText(entry, "DisplayIcon", paths.installedExePath + ",0");
    SetText(entry, "UninstallString", "\"" + paths.installedExePath + "\" --uninstall");
    SetText(entry, "Publisher", "Korvel Inc.");
    SetText(entry, "URLInfoAbout", MakerAddress());
    const std::uint32_t size = EstimatedSizeOf(platform::fs::FileSize(paths.exePath).value_or(0));
    platform::RegSetValueEx(entry, "EstimatedSize", platform::REG_DWORD, &size, sizeof size);
    platform::RegCloseKey(entry);
}
