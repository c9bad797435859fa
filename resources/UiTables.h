#pragma once
// The program's resource ids (menu, dialogs, commands, string-table entries), and the tray menu
// and the two dialogs as data for the headless user interface: ids, kinds, texts (UTF-8),
// positions and sizes in dialog units, and styles.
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

// String-table entries (resources/StringTable.cpp). The title string is IDR_MAINFRAME; the
// entries marked "unused" are in the table and loaded by nothing.
enum StringId : unsigned {
    IDS_SOCKETS_FAILED = 103,
    IDS_NO_SIP_SERVER = 104,
    IDS_EXIT_QUESTION = 105,
    IDS_UNINSTALL_QUESTION = 106,
    IDS_UNINSTALLED = 107,
    IDS_ABOUT_NAME = 108,  // the version dialog's column headers and rows
    IDS_ABOUT_VALUE = 109,
    IDS_ABOUT_PRODUCT_VERSION = 110,
    IDS_ABOUT_FILE_VERSION = 111,
    IDS_ABOUT_OPENSSL_VERSION = 112,
    IDS_ABOUT_COMPANY = 113,
    IDS_MAIN_WINDOW_FAILED = 114,  // unused
    IDS_VERSION_MISSING = 115,
    IDS_CONFIG_MISSING = 116,
    IDS_NO_CERTIFICATE = 117,
    IDS_NO_KEY = 118,
    IDS_ALREADY_RUNNING = 119,
    IDS_COPY_FAILED = 120,
    IDS_INSTALLER_START_FAILED = 121,
    IDS_INSTALLER_ELEVATED_FAILED = 122,
    IDS_ADMIN_REFUSED = 123,             // unused
    IDS_WORK_FOLDER_FAILED = 124,        // unused
    IDS_ZAVO3_UNINSTALLER_FAILED = 125,  // unused
    IDS_ZAVO3_UNINSTALL_FAILED = 126,    // unused
    IDS_ZAVO2_UNINSTALL_FAILED = 127,    // unused
    IDS_UNREGISTER_FAILED = 129,         // unused
    IDS_CERTIFICATE_FAILED = 130,
    IDS_INSTALL_QUESTION = 131,  // unused
    IDS_INSTALLED = 132,
    IDS_BROWSER_RUNNING = 133,    // unused
    IDS_STEP_REMOVE_ZAVO2 = 134,  // the installer's step list and its column headers
    IDS_STEP_REMOVE_ZAVO3 = 135,
    IDS_STEP_CERTIFICATE = 136,
    IDS_STEP_START_AT_LOG_IN = 137,
    IDS_STEP_COPY = 138,
    IDS_STEP_NUMBER = 139,
    IDS_STEP_TEXT = 140,
    IDS_CANCEL_QUESTION = 141,
    IDS_INSTALL_RUNNING = 142,
    IDS_INSTALL_DONE = 143,
    IDS_UPDATE_AVAILABLE = 144,
    IDS_UPDATED = 145,
    IDS_UPDATE_START_FAILED = 146,
    IDS_RESTARTED = 147,
    IDS_UPDATE_COPY_FAILED = 148,
    IDS_CRASH_ADDRESS = 149,  // the crash message and its additional lines
    IDS_CRASH_MORE = 150,
    IDS_CRASH_PARAMETER = 151,
    IDS_LISTEN_FAILED = 152,
    IDS_PROXY_IN_USE = 153,
    IDS_RESTART_QUESTION = 154,
};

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
