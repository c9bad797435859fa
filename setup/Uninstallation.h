#pragma once
// Removing the program for the current user: its start at log-in, its uninstall entry and its
// install folder. The certificate authority, the Internet settings and anything of the
// predecessors stay.
#include "setup/SetupLink.h"

class Uninstallation {
public:
    explicit Uninstallation(SetupLink& link) : link_(link) {}

    // Ends the other copies, removes the registry items, reports completion (message 107) and
    // starts the removal of the install folder, which outlives this process. Always 0.
    int Run();

private:
    void StartFolderRemoval();
    SetupLink& link_;
};
