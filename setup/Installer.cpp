#include "setup/Installer.h"

#include <openssl/evp.h>

#include <cstdio>

#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/shellexec.h"
#include "platform/strings.h"
#include "platform/ui.h"
#include "resources/UiTables.h"
#include "setup/Installation.h"

namespace {

constexpr unsigned MSG_COPY_FAILED = 120;
constexpr unsigned MSG_START_FAILED = 121;
constexpr unsigned MSG_ELEVATED_FAILED = 122;
constexpr unsigned MSG_INSTALLED = 132;
constexpr unsigned MSG_CANCEL_QUESTION = 141;
constexpr unsigned STR_RUNNING = 142;
constexpr unsigned STR_DONE = 143;

std::string Text(unsigned id) { return platform::LoadString(id).value_or(""); }

bool MachineKeyExists(const char* subkey) {
    platform::HKEY key = nullptr;
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, subkey, platform::KEY_QUERY_VALUE,
                               &key) != platform::ERROR_SUCCESS)
        return false;
    platform::RegCloseKey(key);
    return true;
}

// SHA-256 of a file's bytes; empty when it cannot be read.
std::string FileHash(const std::string& path) {
    std::string data;
    if (!platform::fs::ReadFile(path, data)) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

Installer::Installer(SetupLink& link)
    : platform::ui::Dialog(zavo_resources::IDD_INSTALLER), link_(link) {}

void Installer::DoDataExchange() {
    steps = GetListView(zavo_resources::IDC_INSTALLER_LIST);
    SetDlgItemText(zavo_resources::IDC_INSTALLER_STATUS, status);
}

void Installer::AddStep(unsigned stringId, bool admin) {
    if (!steps) return;
    char number[16];
    std::snprintf(number, sizeof number, "(%d)", steps->GetItemCount() + 1);
    const int row = steps->InsertItem(steps->GetItemCount(), number);
    steps->SetItemText(row, 1, Text(stringId));
    if (admin) needsAdmin = true;
}

bool Installer::OnInitDialog() {
    Dialog::OnInitDialog();
    steps = GetListView(zavo_resources::IDC_INSTALLER_LIST);
    if (steps) {
        steps->InsertColumn(0, Text(139), 0);
        steps->InsertColumn(1, Text(140), 0);
    }
    needsAdmin = false;
    AddStep(138, false);
    for (const Predecessor& p : kPredecessors) {
        const std::string key = std::string(kUninstallKey) + "\\" + p.uninstallSubkey;
        if (MachineKeyExists(key.c_str())) AddStep(&p == &kPredecessors[0] ? 134 : 135, true);
    }
    if (!IsRootCertInstalled()) AddStep(136, true);
    AddStep(137, false);
    if (steps) {
        steps->AutoSizeColumn(0);
        steps->AutoSizeColumn(1);
    }
    DoDataExchange();
    return true;
}

void Installer::OnCancel() {
    if (ShowSetupMessage(
            platform::MB_OKCANCEL | platform::MB_ICONQUESTION | platform::MB_DEFBUTTON2,
            MSG_CANCEL_QUESTION) == platform::IDOK)
        EndDialog(platform::IDCANCEL);
}

bool Installer::CopyProgram() {
    const AppPaths& paths = link_.Paths();
    if (!platform::fs::CreateDirectories(paths.installDir)) return false;
    if (platform::fs::CopyFile(paths.exePath, paths.installedExePath) !=
        platform::fs::CopyResult::Ok)
        return false;
    // What was written is what runs: the copy has the program's bytes.
    const std::string source = FileHash(paths.exePath);
    return !source.empty() && source == FileHash(paths.installedExePath);
}

bool Installer::InstallElevated() {
    const AppPaths& paths = link_.Paths();
    platform::ShellExecuteInfo info;
    info.verb = "runas";
    info.file = paths.installedExePath;
    info.parameters = "--install";
    info.directory = paths.installDir;
    info.show = platform::SW_SHOWNORMAL;
    info.keepProcess = true;
    if (!platform::ShellExecuteEx(info)) {
        ShowSetupMessage(platform::MB_OK, MSG_START_FAILED);
        return false;
    }
    const bool ended = platform::ui::WaitForProcessDispatching(info.process);
    std::uint32_t code = 0;
    const bool read = ended && platform::GetExitCodeProcess(info.process, &code) &&
                      code != platform::STILL_ACTIVE;
    platform::CloseProcess(info.process);
    if (!read) {
        ShowSetupMessage(platform::MB_OK, MSG_ELEVATED_FAILED);
        return false;
    }
    // Any other code: the installation has shown its own message.
    return code == 0;
}

void Installer::Launch() {
    const AppPaths& paths = link_.Paths();
    platform::ShellExecuteInfo info;
    info.file = paths.installedExePath;
    info.directory = paths.installDir;
    platform::ShellExecuteEx(info);
    status = Text(STR_DONE);
    DoDataExchange();
    ShowSetupMessage(platform::MB_OK | platform::MB_ICONINFORMATION, MSG_INSTALLED);
}

void Installer::OnOK() {
    EnableDlgItem(platform::IDOK, false);
    EnableDlgItem(platform::IDCANCEL, false);
    status = Text(STR_RUNNING);
    DoDataExchange();

    link_.TerminateOtherInstances();
    bool installed = false;
    if (!CopyProgram()) {
        ShowSetupMessage(platform::MB_OK, MSG_COPY_FAILED);
    } else if (needsAdmin && !platform::IsUserAnAdmin()) {
        installed = InstallElevated();
    } else {
        installed = Installation(link_).Run() == INSTALL_OK;
    }
    if (installed) Launch();
    Dialog::OnOK();
}
