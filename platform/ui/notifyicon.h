#pragma once
// The notification area of the headless user interface: icons that windows add, change and
// delete, with their tips and balloons, written to the journal (platform/ui/ui.h); and the clicks
// and command choices that reach an icon from outside through the control file. In the desktop
// form (platform/ui/desktop.h) the icon is also a StatusNotifierItem whose menu is the menu
// resource with the icon's id, and balloons are desktop notifications; journal and control file
// stay.
//
// Journal events (window is the window's id, uID the icon's own id, flags as "0x%08X"):
//   notifyicon TAB add|modify|delete TAB window TAB uID TAB flags TAB tip
//   balloon TAB window TAB uID TAB infoFlags TAB title TAB text
//     after a modify that carries NIF_INFO: the balloon shown; an empty title and text take a
//     balloon still on screen away
//   control TAB request TAB outcome
//     a request taken from the control file; outcome "posted" or "unknown"
//
// ui/control.txt under the platform root holds requests, one a line, for the process that shows
// an icon: the file is taken whole once it is written (closed, or renamed into place), and a
// later request makes a new one; blank lines and lines that start with "#" are skipped:
//   click [left|right]   a press and release of that button on the icon (left when not named)
//   doubleclick          a double-click of the left button
//   command <id>         the command <id> chosen, as from the icon's menu
// A click reaches the icon's window as its callback message (wParam the uID, lParam the mouse
// message); a command as WM_COMMAND. The icon added last takes the requests. The requests of one
// file reach the window's queue at once, in order, so a second request can arrive while the first
// one's question is open.
#include <cstddef>
#include <string_view>

#include "platform/system/text.h"

namespace platform::ui {

enum : unsigned {
    NIM_ADD = 0,
    NIM_MODIFY = 1,
    NIM_DELETE = 2,
};

enum : unsigned {
    NIF_MESSAGE = 0x01,
    NIF_ICON = 0x02,
    NIF_TIP = 0x04,
    NIF_INFO = 0x10,
};

enum : unsigned {
    NIIF_NONE = 0,
    NIIF_INFO = 1,
    NIIF_WARNING = 2,
    NIIF_ERROR = 3,
    NIIF_LARGE_ICON = 0x20,
};

enum : unsigned {
    WM_LBUTTONDOWN = 0x0201,
    WM_LBUTTONUP = 0x0202,
    WM_LBUTTONDBLCLK = 0x0203,
    WM_RBUTTONDOWN = 0x0204,
    WM_RBUTTONUP = 0x0205,
};

struct NotifyIconData {
    unsigned window = 0;  // Window::Id() of the window that gets the callbacks
    unsigned id = 0;
    unsigned flags = 0;
    unsigned callbackMessage = 0;
    unsigned icon = 0;  // resource id
    char16_t tip[128] = {};
    char16_t info[256] = {};
    char16_t infoTitle[64] = {};
    unsigned infoFlags = 0;
};

// NIM_ADD (false when the window already has an icon with that uID), NIM_MODIFY and NIM_DELETE
// (false when there is no such icon). Any thread; changes that several threads make at once
// reach the desktop form in no set order (the journal has the order they were made in).
bool ShellNotifyIcon(unsigned message, const NotifyIconData& data);

// Copies `text` into a text field of the record, cut to leave room for the terminator and never
// inside a surrogate pair.
template <std::size_t N>
void CopyIconText(char16_t (&field)[N], std::u16string_view text) {
    std::u16string_view cut = CutUtf16(text, N - 1);
    cut.copy(field, cut.size());
    field[cut.size()] = 0;
}

}  // namespace platform::ui
