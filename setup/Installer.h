#pragma once
// The installer dialog, shown when the program runs outside its install folder: it lists the
// steps the installation takes, and on OK copies the program into the install folder, runs the
// installation (in this process, or in the installed copy started with administrator rights
// when they are needed and missing) and starts the installed program.
#include <string>

#include "platform/ui/dialog.h"
#include "setup/SetupLink.h"

class Installer : public platform::ui::Dialog {
public:
    explicit Installer(SetupLink& link);

    bool OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

    std::string status;                       // the text of the status control
    platform::ui::ListView* steps = nullptr;  // the step list
    bool needsAdmin = false;                  // a listed step needs administrator rights

private:
    // The member data into the controls.
    void DoDataExchange();
    void AddStep(unsigned stringId, bool needsAdmin);
    bool CopyProgram();
    // The installation in the installed copy, started with administrator rights; true when it
    // succeeded.
    bool InstallElevated();
    void Launch();
    SetupLink& link_;
};
