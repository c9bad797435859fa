#pragma once
// The desktop form of the user interface, behind the same calls as the headless form
// (platform/ui.h, dialog.h, notifyicon.h, menu.h, app.h): message boxes and dialogs as GTK 3
// windows, the notification icon as a StatusNotifierItem with a com.canonical.dbusmenu menu,
// balloons as desktop notifications (org.freedesktop.Notifications).
//
// Which form runs is decided once, by the program entry (AppMain), from the platform settings'
// "ui" line: "headless" keeps the headless form; "desktop" demands the desktop form and the start
// fails when it cannot run; without the line (or "auto") the desktop form runs when the session
// has a display (WAYLAND_DISPLAY or DISPLAY) and a session bus (DBUS_SESSION_BUS_ADDRESS) and the
// toolkit opens the display. A process that never called Start (a tool, a test program) stays
// headless.
//
// Threads: every toolkit and bus call runs on the UI thread, the thread that called Start.
// Other threads reach it through that thread's message queue (platform/app.h); its loops run the
// toolkit's loop with the queue as one of its sources. The journal (platform/ui.h) is written
// in both forms, and script answers still come first.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {
class Dialog;
class MessageQueue;
struct Message;
struct NotifyIconData;
}  // namespace platform::ui

namespace platform::desktop {

enum class Form { Headless, Desktop, Refused };

// Decides the form (see above) and, for the desktop, opens the toolkit on the calling thread,
// which becomes the UI thread. Refused: "ui = desktop" but no desktop can be had; `problem` says
// why.
Form Start(std::string& problem);
// Whether the desktop form runs in this process.
bool Active();
bool OnUiThread();

// Runs task on the UI thread: at once when called there, else posted to the UI thread's queue
// (it runs in whatever loop that thread is in). False when there is no UI thread.
bool RunOnUiThread(std::function<void()> task);
// For the dispatch of the UI thread's queue: runs the posted tasks.
void RunPostedTasks();
// The message number of the posted tasks (private to the platform).
constexpr unsigned kTaskMessage = 0x7FF1;

// A loop of the UI thread (the message loop, a modal loop): runs the toolkit's loop until done()
// holds; the messages of the thread's queue go to take (the innermost loop's), which takes them
// with Peek. done is asked again after every event.
void Pump(const std::function<bool()>& done, const std::function<void(ui::MessageQueue&)>& take);

// A message box as a window of the UI thread (from any thread). Returns the button id, or 0 when
// the box was closed by the end of the session or a close request (`closed` tells which:
// "ended" or "closed"). Enter chooses the default button; Escape and the close box choose
// `escapeId`.
int AskBox(std::string_view text, std::string_view caption, unsigned flags, int defaultId,
           int escapeId, unsigned closes, const char*& closed);

// Wakes the UI thread's loop and the threads that wait for a box's answer (the end of the
// session, a close request); any thread.
void Wake();

// The notification icon: an icon record added, changed or deleted (any thread; the bus calls
// run on the UI thread). Balloons of a change that carries NIF_INFO become notifications.
void NotifyIcon(unsigned message, const ui::NotifyIconData& icon);

// A pop-up menu at the pointer; the chosen command id or 0.
int PopupMenu(unsigned menuId);
// Brings the window of the open dialog with this window id to the front; false when none.
bool Present(unsigned windowId);

// The window of an open dialog: made from the dialog's template and data, changed as the dialog
// changes. On the UI thread only.
class DialogView {
public:
    virtual ~DialogView() = default;
    virtual void SetText(int id, const std::string& text) = 0;
    virtual void SetEnabled(int id, bool enabled) = 0;
    virtual void ListChanged(int id) = 0;
    // Runs the window's loop until a button is pressed (its id), the window is closed (Escape or
    // the close box: IDCANCEL) or done() holds (0); the thread's messages go to take meanwhile.
    virtual int WaitForButton(const std::function<bool()>& done,
                              const std::function<void(ui::MessageQueue&)>& take) = 0;
};
std::unique_ptr<DialogView> OpenDialog(ui::Dialog& dialog);

// The program's icon (icon 128) as 32-bit ARGB in network byte order, and its size.
bool IconArgb(unsigned iconId, int& width, int& height, std::vector<unsigned char>& argb);

// Saves the window with this title (an open dialog or message box) as a PNG file; for the
// pictures of the program (tools/screenshots). False when there is no such window.
bool SaveWindowPng(const std::string& title, const std::string& path);

}  // namespace platform::desktop
