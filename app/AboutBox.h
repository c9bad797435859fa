#pragma once
// The version-information dialog of the tray menu: the product name, a table of maker, product
// version, file version and the TLS library's version, and the copyright line, all from the
// program's version record. One modal run per object; the menu keeps at most one open.
#include <string>

#include "core/Version.h"
#include "platform/ui/dialog.h"

class AboutBox : public platform::ui::Dialog {
public:
    explicit AboutBox(const Version& version);
    ~AboutBox() override;

    bool OnInitDialog() override;

    // The two version rows: "3.1.1 rev:#5" from the product version, "2018/09/18 build:#12" from
    // the file version.
    static std::string ProductVersionText(const int (&v)[4]);
    static std::string FileVersionText(const int (&v)[4]);

    std::string productName;                 // control 1004
    std::string copyright;                   // control 1006
    platform::ui::ListView* list = nullptr;  // control 1003

private:
    // The member texts into the controls.
    void DoDataExchange();
    const Version& version_;
};
