#pragma once
// What the desktop form's files share; GTK and GDBus types, so only they include it.
#include <gtk/gtk.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/system/diagnostics.h"
#include "platform/ui/app.h"
#include "platform/ui/desktop.h"

namespace platform::ui {
class Dialog;
class DialogView;
struct NotifyIconData;
}  // namespace platform::ui

namespace platform::desktop {

// Whether the calling thread is the UI thread (the one that started the desktop form).
bool OnUiThread();
// Runs task on the UI thread: at once when called there, else posted to its queue, where it runs
// in whatever loop that thread is in. False when there is no UI thread.
bool RunOnUiThread(std::function<void()> task);

// A widget the code uses: a reference of its own for as long as it is held, so that the toolkit
// cannot free it while the code still reads it (a dialog that a close box or Escape destroyed).
// The holder destroys the widget and lets it go.
class HeldWidget {
public:
    explicit HeldWidget(GtkWidget* widget) : widget_(GTK_WIDGET(g_object_ref_sink(widget))) {}
    ~HeldWidget() {
        gtk_widget_destroy(widget_);
        g_object_unref(widget_);
    }
    HeldWidget(const HeldWidget&) = delete;
    HeldWidget& operator=(const HeldWidget&) = delete;
    GtkWidget* get() const { return widget_; }
    GtkWindow* window() const { return GTK_WINDOW(widget_); }

private:
    GtkWidget* widget_;
};

// An open dialog or message box, for as long as the object lives. The newest is on top: a new
// window is modal over it. Each knows the message whose handling opened it, so that the same
// choice from the menu again brings it to the front, and the window id of its dialog, if any.
class OpenWindow {
public:
    OpenWindow(GtkWindow* window, unsigned dialogId);
    ~OpenWindow();
    OpenWindow(const OpenWindow&) = delete;
    OpenWindow& operator=(const OpenWindow&) = delete;

private:
    GtkWindow* window_;
};
// The newest open window; null when none.
GtkWindow* TopWindow();
// The window of the open dialog that has this window id (platform/ui/app.h); null when none.
GtkWindow* WindowOfDialog(unsigned dialogId);
// Brings the newest window that the handling of `opener` opened to the front; false when none.
bool PresentOpenedBy(const ui::Message& opener);

// Icon `iconId` of the resources `size` pixels wide, as a pixbuf (a new reference); null when
// there is none.
GdkPixbuf* IconPixbuf(unsigned iconId, int size);
// A menu or control text with "&" access keys in the toolkit's form ("_").
std::string MnemonicText(const char* text);

// The window of an open dialog (desktop_dialog.cpp).
std::unique_ptr<ui::DialogView> OpenDialogWindow(ui::Dialog& dialog);

// How long the UI thread waits for the session bus: a call's answer, a connection, a flush.
constexpr int kBusTimeoutMs = 5000;

// The session bus, connected on first use; null when it cannot be (the log says so once) or has
// not answered within kBusTimeoutMs (the next call waits for that connection again).
GDBusConnection* SessionBus();
// Lets go of the bus name that `owner` owns (g_bus_own_name_on_connection; 0: none), then writes
// out what waits to be sent on `bus`; waits at most kBusTimeoutMs for both (the release waits
// for the bus's answer).
void ReleaseAndFlush(GDBusConnection* bus, guint owner);

// A line for the log about the icon and its balloons on the session bus, with the calling file's
// kFile and line, under the name of the call they stand in for.
#define ZAVO_DESKTOP_DIAGNOSE(severity, text) \
    ::platform::Diagnose((severity), kFile, __LINE__, "ShellNotifyIcon", (text))

// A hand-written D-Bus object dispatches its method calls and properties from tables of
// {name, member}; what no entry names is refused as the bus expects.
template <class T>
struct DBusMethod {
    const char* name;
    void (T::*call)(GVariant* args, GDBusMethodInvocation* invocation);
};
template <class T>
struct DBusProperty {
    const char* name;
    GVariant* (T::*get)() const;
};

template <class T, std::size_t N>
void CallFromTable(T& self, const DBusMethod<T> (&table)[N], const char* method, GVariant* args,
                   GDBusMethodInvocation* invocation) {
    for (const DBusMethod<T>& m : table)
        if (std::strcmp(m.name, method) == 0) return (self.*m.call)(args, invocation);
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
}

template <class T, std::size_t N>
GVariant* PropertyFromTable(const T& self, const DBusProperty<T> (&table)[N], const char* name,
                            GError** error) {
    for (const DBusProperty<T>& p : table)
        if (std::strcmp(p.name, name) == 0) return (self.*p.get)();
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such property: %s", name);
    return nullptr;
}

// The icon on the session bus (desktop_item.cpp): the item, its menu and its balloons follow the
// icon record as NIM_ADD, NIM_MODIFY and NIM_DELETE change it. On the UI thread.
void ApplyNotifyIcon(unsigned message, const ui::NotifyIconData& icon);
// UI thread: shows the icon that was added while the session bus did not answer.
void ShowWantedNotifyIcon();

// The item's menu (desktop_menu.cpp): the menu resource of the icon, exported with the
// com.canonical.dbusmenu protocol; a click on one of its items reaches the icon's window as that
// item's WM_COMMAND.
// Exported for as long as the object lives.
class ItemMenu {
public:
    virtual ~ItemMenu() = default;
};
// The menu `menuId` of the icon's `window`, at `path` on `bus`; null when it cannot be exported.
std::unique_ptr<ItemMenu> ExportMenu(GDBusConnection* bus, const char* path, unsigned window,
                                     unsigned menuId);

// The icon's balloons as desktop notifications (desktop_notifications.cpp), one request at a time
// and in order: a new one replaces the one shown, the clear one closes it.
void ShowBalloon(const ui::NotifyIconData& icon);
// Takes the balloon on screen away (its icon goes).
void CloseBalloon();

}  // namespace platform::desktop
