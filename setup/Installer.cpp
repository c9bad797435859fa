/*
 * Installer dialog that lists the installation steps and carries them out on OK. OnInitDialog
 * fills the step list and sets needsAdmin when a predecessor's machine uninstall key exists or the
 * root certificate is not trusted yet. OnOK ends other copies, copies the program into the install
 * folder, then runs Installation either in this process or, when rights are needed and missing, in
 * the installed copy started elevated with "--install". Launch starts the installed program only
 * after success. The status text and the step list reach the controls through DoDataExchange.
 */
#include "setup/Installer.h"

#include "core/Format.h"
#include "net/FileHash.h"
#include "platform/files/fs.h"
#include "platform/files/user.h"
#include "platform/registry/registry.h"
#include "platform/shell/shellexec.h"
#include "platform/system/stringtable.h"
#include "platform/ui/ui.h"
#include "resources/UiTables.h"
#include "setup/Installation.h"
#include "setup/UpdateRules.h"

namespace {

// An id that cannot be loaded gives an empty text rather than a failure.
std::string Text(unsigned id) { return platform::LoadString(id).value_or(""); }

// Only tests that the machine key opens for querying; the key is closed again at once.
bool MachineKeyExists(const char* subkey) {
    platform::HKEY key = nullptr;
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, subkey, platform::KEY_QUERY_VALUE,
                               &key) != platform::ERROR_SUCCESS)
        return false;
    platform::RegCloseKey(key);
    return true;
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
    // The shown number is the current row count plus one, so rows are numbered in the order they
    // are added.
    const std::string number = zavo_format::Format("({%d})", steps->GetItemCount() + 1);
    const int row = steps->InsertItem(steps->GetItemCount(), number);
    steps->SetItemText(row, 1, Text(stringId));
    if (admin) needsAdmin = true;
}

bool Installer::OnInitDialog() {
    Dialog::OnInitDialog();
    steps = GetListView(zavo_resources::IDC_INSTALLER_LIST);
    if (steps) {
        steps->InsertColumn(0, Text(zavo_resources::IDS_STEP_NUMBER), 0);
        steps->InsertColumn(1, Text(zavo_resources::IDS_STEP_TEXT), 0);
    }
    // Reset here so only the steps listed in this run decide whether elevation is needed.
    needsAdmin = false;
    AddStep(zavo_resources::IDS_STEP_COPY, false);
    // The first entry of kPredecessors is ZAVO2 and the second ZAVO3, which picks the step text;
    // removing them touches HKLM, hence the admin flag.
    for (const Predecessor& p : kPredecessors) {
        const std::string key = std::string(kUninstallKey) + "\\" + p.uninstallSubkey;
        if (MachineKeyExists(key.c_str()))
            AddStep(&p == &kPredecessors[0] ? zavo_resources::IDS_STEP_REMOVE_ZAVO2
                                            : zavo_resources::IDS_STEP_REMOVE_ZAVO3,
                    true);
    }
    if (!IsRootCertInstalled()) AddStep(zavo_resources::IDS_STEP_CERTIFICATE, true);
    AddStep(zavo_resources::IDS_STEP_START_AT_LOG_IN, false);
    if (steps) {
        steps->AutoSizeColumn(0);
        steps->AutoSizeColumn(1);
    }
    DoDataExchange();
    return true;
}

// The default button is Cancel, so a stray Enter keeps the dialog open; only OK closes it.
void Installer::OnCancel() {
    if (ShowSetupMessage(
            platform::MB_OKCANCEL | platform::MB_ICONQUESTION | platform::MB_DEFBUTTON2,
            zavo_resources::IDS_CANCEL_QUESTION) == platform::IDOK)
        EndDialog(platform::IDCANCEL);
}

bool Installer::CopyProgram() {
    const AppPaths& paths = link_.Paths();
    if (!platform::fs::CreateDirectories(paths.installDir)) return false;
    // A copy that was not ended still runs from the installed file, which stays its own.
    if (platform::fs::IsRunningProgram(paths.installedExePath)) return false;
    // Beside the installed file first, checked against the program's bytes, then renamed over
    // it: an installation ended at any moment leaves the old program or the new one, whole.
    const std::string source = Sha256FileOrEmpty(paths.exePath);
    // An empty hash means the running program file could not be read, and the copy counts as
    // failed.
    return !source.empty() && ReplaceProgram(paths.exePath, paths.installedExePath, source) ==
                                  ReplaceResult::Done;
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
        ShowSetupMessage(platform::MB_OK, zavo_resources::IDS_INSTALLER_START_FAILED);
        return false;
    }
    // Messages are dispatched while waiting so the dialog keeps repainting during the elevated
    // run.
    const bool ended = platform::ui::WaitForProcessDispatching(info.process);
    std::uint32_t code = 0;
    // An exit code equal to STILL_ACTIVE cannot be told apart from a process still running, so it
    // counts as unreadable.
    const bool read = ended && platform::GetExitCodeProcess(info.process, &code) &&
                      code != platform::STILL_ACTIVE;
    platform::CloseProcess(info.process);
    if (!read) {
        ShowSetupMessage(platform::MB_OK, zavo_resources::IDS_INSTALLER_ELEVATED_FAILED);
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
    status = Text(zavo_resources::IDS_INSTALL_DONE);
    DoDataExchange();
    ShowSetupMessage(platform::MB_OK | platform::MB_ICONINFORMATION, zavo_resources::IDS_INSTALLED);
}

void Installer::OnOK() {
    EnableDlgItem(platform::IDOK, false);
    EnableDlgItem(platform::IDCANCEL, false);
    status = Text(zavo_resources::IDS_INSTALL_RUNNING);
    DoDataExchange();

    // Other copies are ended first: CopyProgram refuses when the installed file is still running.
    link_.TerminateOtherInstances();
    bool installed = false;
    if (!CopyProgram()) {
        ShowSetupMessage(platform::MB_OK, zavo_resources::IDS_COPY_FAILED);
    } else if (needsAdmin && !platform::IsUserAnAdmin()) {
        installed = InstallElevated();
    } else {
        installed = Installation(link_).Run() == INSTALL_OK;
    }
    // The dialog closes whether or not the installation succeeded; the failure message has already
    // been shown.
    if (installed) Launch();
    Dialog::OnOK();
}
