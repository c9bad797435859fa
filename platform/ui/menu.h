#pragma once
// Pop-up menus of the headless user interface, made from the menu tables of the resources
// (resources/UiTables.h). Nothing is drawn: the menu goes to the journal (platform/ui/ui.h) as
//   popupmenu TAB menu id TAB pop-up text TAB items TAB chosen TAB source
// items as "<id>:<text>" joined by "|", a separator as "-"; chosen is the command id, or "none"
// when the menu closed without a choice; source is "script", "desktop" (a pop-up menu of the
// desktop form at the pointer, platform/ui/desktop.h) or "default".
//
// The choice is the next answer of the script (platform/ui/ui.h): an item's command id, its text
// (with or without the "&" of its access key), or "none"; an answer that is none of these stays
// for the question it was meant for. Without an answer nothing is chosen, as when the user
// clicks elsewhere; there is no terminal form. Before the answer is taken, the messages waiting
// in the calling thread's queue run, as in every modal loop.
#include "platform/ui/app.h"

namespace platform::ui {

enum : unsigned {
    TPM_RIGHTBUTTON = 0x0002,
    TPM_RETURNCMD = 0x0100,
};

struct Point {
    int x = 0;
    int y = 0;
};

// Where the pointer is; with nothing drawn, the origin.
bool GetCursorPos(Point& at);
// Makes the window the one the user works with; without a screen only the journal says so:
//   foreground TAB window id TAB title
bool SetForegroundWindow(Window& window);

// Shows pop-up `index` of menu `menuId` at `at` for `owner`. The chosen command is posted to the
// owner as WM_COMMAND and TrackPopupMenu returns non-zero; with TPM_RETURNCMD it is returned
// instead and nothing is posted. 0: nothing chosen, or no such menu or pop-up.
int TrackPopupMenu(unsigned menuId, int index, unsigned flags, Point at, Window& owner);

}  // namespace platform::ui
