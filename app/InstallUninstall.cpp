// The application's side of installation, uninstallation and the installer dialog.
#include "app/SingleInstance.h"
#include "app/ZAVO3.h"
#include "setup/Installation.h"
#include "setup/Installer.h"
#include "setup/Uninstallation.h"

namespace {

// Gives the setup classes the application's paths and its helpers for other running copies, so
// they need only this link.
class AppSetupLink : public SetupLink {
public:
    explicit AppSetupLink(const ZAVO3& app) : app_(app) {}

    const AppPaths& Paths() override { return app_.Paths(); }
    void TerminateOtherInstances() override { ::TerminateOtherInstances(); }
    platform::WindowRef FindProcessWindow(const char* imageName, const char* title) override {
        return ::FindProcessWindow(imageName, title);
    }

private:
    // Held by reference: each link lives only for one ZAVO3 call below, and the application
    // outlives it.
    const ZAVO3& app_;
};

}  // namespace

void ZAVO3::StartSetupLog() {
    // When the config layers fail to load, no log is started and refused files are not reported.
    if (!LoadConfigLayers(config, paths.confPath, paths.settingPath)) return;
    StartLog(log, exeDir);
    config.ReportRefusedFiles();
}

int ZAVO3::Install() {
    AppSetupLink link(*this);
    return Installation(link).Run();
}

int ZAVO3::Uninstall() {
    AppSetupLink link(*this);
    return Uninstallation(link).Run();
}

void ZAVO3::WriteUninstallEntry() {
    AppSetupLink link(*this);
    Installation(link).WriteUninstallEntry();
}

void ZAVO3::RunInstaller() {
    AppSetupLink link(*this);
    // The dialog is modal: RunInstaller returns only after it closes.
    Installer dialog(link);
    dialog.DoModal();
}
