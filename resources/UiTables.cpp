/*
 * Defines the tray menu and the two dialogs as constant tables and finds them by id. Each menu or
 * dialog row points at its own item or control array and carries that array's length from
 * std::size, so a reader walks exactly count entries and needs no terminator. The lookups scan
 * their table in order and return the first row with the id, or null.
 */
#include "resources/UiTables.h"

#include <iterator>

namespace zavo_resources {
namespace {

// The {0, nullptr} row in the middle is the separator between the first two commands and the last
// two; the array itself has no end row.
const MenuItem kMainMenuItems[] = {
    {ID_APP_ABOUT, "バージョン情報(&A)..."}, {ID_CHECK_UPDATE, "更新確認(&U)"}, {0, nullptr},
    {ID_APP_RESTART, "ZAVO3.1を再起動(&R)"}, {ID_APP_EXIT, "終了(&X)"},
};

const Menu kMenus[] = {
    {IDR_MAINFRAME, "ファイル(&F)", kMainMenuItems, std::size(kMainMenuItems)},
};

// Both dialogs' list views use this style: a bordered, report-style list with columns whose
// headers do not sort.
constexpr std::uint32_t kListStyle =
    kStyleReport | kStyleLeft | kStyleNoSortHeader | kStyleBorder | kStyleTabStop;

const DialogControl kAboutControls[] = {
    {kControlStatic, ControlKind::Icon, 10, 10, 20, 20, "#128", 0},
    {IDC_ABOUT_PRODUCT, ControlKind::Text, 41, 15, 240, 8, "KORVEL 会場音声中継システム - ZAVO3.1",
     kStyleLeft | kStyleNoPrefix},
    {IDC_SEPARATOR, ControlKind::EtchedLine, 0, 40, 288, 1, "", 0},
    {kControlStatic, ControlKind::Text, 8, 44, 273, 8, "製品情報：", kStyleLeft},
    {IDC_ABOUT_LIST, ControlKind::ListView, 8, 54, 273, 80, "", kListStyle},
    {kControlOk, ControlKind::DefaultButton, 221, 150, 60, 16, "OK", kStyleTabStop},
    {IDC_ABOUT_COPYRIGHT, ControlKind::Text, 8, 136, 273, 8, "", kStyleRight | kStyleNoPrefix},
};

// OK at x 157 and Cancel at x 221 are both 60 units wide, so 157 + 60 = 217 leaves a 4-unit gap
// between them.
const DialogControl kInstallerControls[] = {
    {kControlStatic, ControlKind::Icon, 10, 10, 20, 20, "#128", 0},
    {IDC_INSTALLER_TITLE, ControlKind::Text, 41, 15, 240, 8,
     "KORVEL 会場音声中継システム - ZAVO3.1 インストーラ", kStyleLeft | kStyleNoPrefix},
    {IDC_SEPARATOR, ControlKind::EtchedLine, 0, 40, 288, 1, "", 0},
    {kControlStatic, ControlKind::Text, 8, 44, 273, 8,
     "ZAVO3.1 をインストールするために、以下の作業を行います。", kStyleLeft},
    {IDC_INSTALLER_LIST, ControlKind::ListView, 8, 54, 273, 80, "", kListStyle},
    {kControlOk, ControlKind::DefaultButton, 157, 150, 60, 16, "インストール開始", kStyleTabStop},
    {kControlCancel, ControlKind::Button, 221, 150, 60, 16, "インストール中止", kStyleTabStop},
    {IDC_INSTALLER_STATUS, ControlKind::Text, 8, 138, 273, 8, "", kStyleCenter | kStyleNoPrefix},
};

// Both dialogs are 288 by 170 dialog units with the same font; only the version dialog carries
// kDialogSystemMenu.
const Dialog kDialogs[] = {
    {IDD_ABOUTBOX, "バージョン情報", 288, 170,
     kDialogPopup | kDialogCaption | kDialogSystemMenu | kDialogModalFrame | kDialogSetFont,
     "Meiryo UI", 9, kAboutControls, std::size(kAboutControls)},
    {IDD_INSTALLER, "ZAVO3.1 インストーラ", 288, 170,
     kDialogPopup | kDialogCaption | kDialogModalFrame | kDialogSetFont, "Meiryo UI", 9,
     kInstallerControls, std::size(kInstallerControls)},
};

}  // namespace

// With one menu in the table, any id other than IDR_MAINFRAME gives null.
const Menu* FindMenu(unsigned id) {
    for (const Menu& m : kMenus)
        if (m.id == id) return &m;
    return nullptr;
}

// Only IDD_ABOUTBOX (100) and IDD_INSTALLER (129) are found; FindDialog(129) returns the installer
// row.
const Dialog* FindDialog(unsigned id) {
    for (const Dialog& d : kDialogs)
        if (d.id == id) return &d;
    return nullptr;
}

}  // namespace zavo_resources
