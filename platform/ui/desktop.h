#pragma once
// The desktop form of the user interface (platform/ui/ui_backend.h): message boxes and dialogs as
// GTK 3 windows (desktop.cpp, desktop_dialog.cpp), the notification icon as a StatusNotifierItem
// (desktop_item.cpp) with a com.canonical.dbusmenu menu (desktop_menu.cpp), and balloons as
// desktop notifications, org.freedesktop.Notifications (desktop_notifications.cpp).
//
// Which form runs is decided once, by the program entry (AppMain), from the platform settings'
// "ui" line: "headless" keeps the headless form; "desktop" demands the desktop form and the start
// fails when it cannot run; without the line (or "auto") the desktop form runs when the session
// has a display (WAYLAND_DISPLAY or DISPLAY) and a session bus (DBUS_SESSION_BUS_ADDRESS) and the
// toolkit opens the display.
//
// Threads: every toolkit and bus call runs on the UI thread, the thread that started the form.
// Other threads reach it through that thread's message queue (MessageQueue::PostTask); its loops
// are the message pump's (platform/ui/pump.h), which waits in the toolkit's loop. The journal
// (platform/ui/ui.h) is written in both forms, and script answers still come first.
#include <memory>
#include <string>

namespace platform::ui {
class Backend;
}

namespace platform::desktop {

// Decides the form (see above) and, for the desktop, opens the toolkit on the calling thread,
// which becomes the UI thread: the desktop form, or null for the headless one. `problem` is set
// when "ui = desktop" demanded the desktop and it cannot be had.
std::unique_ptr<ui::Backend> Start(std::string& problem);

}  // namespace platform::desktop
