#pragma once
// The tray menu and the two dialogs as data for the headless user interface: ids, kinds, texts
// (UTF-8), positions and sizes in dialog units, and styles.
#include <cstddef>
#include <cstdint>

namespace zavo_resources {

// Resource and command ids.
inline constexpr unsigned IDR_MAINFRAME = 128;  // menu, icon and title string
inline constexpr unsigned IDD_ABOUTBOX = 100;
inline constexpr unsigned IDD_INSTALLER = 129;
inline constexpr unsigned ID_APP_ABOUT = 57664;
inline constexpr unsigned ID_APP_EXIT = 57665;
inline constexpr unsigned ID_CHECK_UPDATE = 32777;
inline constexpr unsigned ID_APP_RESTART = 32779;
inline constexpr int kControlOk = 1;
inline constexpr int kControlCancel = 2;
inline constexpr int kControlStatic = -1;
inline constexpr int IDC_ABOUT_PRODUCT = 1004;
inline constexpr int IDC_SEPARATOR = 1005;
inline constexpr int IDC_ABOUT_LIST = 1003;
inline constexpr int IDC_ABOUT_COPYRIGHT = 1006;
inline constexpr int IDC_INSTALLER_TITLE = 1007;
inline constexpr int IDC_INSTALLER_LIST = 1009;
inline constexpr int IDC_INSTALLER_STATUS = 1008;

struct MenuItem {
    unsigned id;       // 0 for a separator
    const char* text;  // null for a separator; "&" marks the access key
};

struct Menu {
    unsigned id;
    const char* popup;  // the one top-level pop-up
    const MenuItem* items;
    std::size_t count;
};

enum class ControlKind {
    Icon,  // text holds the icon id as "#<id>"
    Text,
    EtchedLine,
    ListView,
    Button,
    DefaultButton,
};

// Control styles (our own bits).
enum : std::uint32_t {
    kStyleNoPrefix = 0x0001,  // "&" is shown, not an access key
    kStyleLeft = 0x0002,
    kStyleCenter = 0x0004,
    kStyleRight = 0x0008,
    kStyleBorder = 0x0010,
    kStyleTabStop = 0x0020,
    kStyleReport = 0x0040,  // list view with columns
    kStyleNoSortHeader = 0x0080,
};

// Dialog styles (our own bits).
enum : std::uint32_t {
    kDialogPopup = 0x0001,
    kDialogCaption = 0x0002,
    kDialogSystemMenu = 0x0004,
    kDialogModalFrame = 0x0008,
    kDialogSetFont = 0x0010,
};

struct DialogControl {
    int id;
    ControlKind kind;
    int x, y, cx, cy;
    const char* text;
    std::uint32_t style;
};

struct Dialog {
    unsigned id;
    const char* caption;
    int cx, cy;
    std::uint32_t style;
    const char* font;
    int pointSize;
    const DialogControl* controls;
    std::size_t count;
};

// Null when there is no such menu or dialog.
const Menu* FindMenu(unsigned id);
const Dialog* FindDialog(unsigned id);

}  // namespace zavo_resources
