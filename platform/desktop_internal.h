#pragma once
// What the desktop form's files share; GTK types, so only they include it.
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/desktop.h"

namespace platform::desktop {

// The open dialogs and boxes, the newest last: a new box is modal over the newest.
std::vector<GtkWindow*>& OpenWindows();
GtkWindow* TopWindow();
void PushWindow(GtkWindow* window);
void PopWindow(GtkWindow* window);
// The window of the open dialog that has this window id (platform/app.h); null when none.
GtkWindow* WindowOfDialog(unsigned windowId);

// Runs the messages of a modal loop (as the headless terminal wait does); false when the box or
// dialog must close: WM_QUIT came (posted again for the outer loop) or a close request.
bool TakeModalMessages(ui::MessageQueue& queue);

// The icon of the resources as a pixbuf (a new reference); null when there is none.
GdkPixbuf* IconPixbuf(unsigned iconId);
// A menu or control text with "&" access keys in the toolkit's form ("_").
std::string MnemonicText(const char* text);

}  // namespace platform::desktop
