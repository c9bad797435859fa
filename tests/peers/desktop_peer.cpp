// Peers of the desktop form's tests, on the session bus that DBUS_SESSION_BUS_ADDRESS names (a
// private one):
//   desktop_peer watcher REPORT         a StatusNotifierWatcher: an item that registers is read
//                                       (its properties and its menu) and reported
//   desktop_peer notifications REPORT   a notification server: each Notify and CloseNotification
//                                       is reported
//   desktop_peer click SERVICE ID       a menu event ("clicked") on item ID of SERVICE's menu
//   desktop_peer clicks SERVICE ID N    N menu events on item ID at once, as a user who keeps
//                                       clicking (the calls are not waited for one by one)
//   desktop_peer press SERVICE METHOD   the item's Activate or ContextMenu, as a host without a
//                                       menu of its own calls it on a click
//   desktop_peer close WINDOW           the window's close box (WM_DELETE_WINDOW), by X window id
//   desktop_peer window WINDOW          what the window says of itself to a window manager, on
//                                       standard output: "type\t<_NET_WM_WINDOW_TYPE>",
//                                       "state\t<_NET_WM_STATE atoms>", "size\t<min>\t<max>"
//                                       (WM_NORMAL_HINTS, WxH or "none")
//   desktop_peer balloons REPORT        the platform's icon with four balloons (information,
//                                       then a warning and an error that replace it, then the
//                                       clear one),
//                                       ended once REPORT (the notification server's) shows the
//                                       close
//   desktop_peer questions REPORT       a message box asked on a thread of its own ("worker"),
//                                       and, once its window is up, one asked on the UI thread
//                                       ("main", from a message that the worker's box runs);
//                                       each reported when answered, ended once both are
//   desktop_peer icon REPORT            the platform's icon added ("added" once that returns);
//                                       the control file's "command 1" changes its tip 5000
//                                       times and deletes it ("deleted"), and the peer ends
// Report lines end in LF; fields are separated by TAB; LF inside a field is written "\n".
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/files/fs.h"
#include "platform/system/text.h"
#include "platform/ui/app.h"
#include "platform/ui/notifyicon.h"
#include "platform/ui/pump.h"
#include "platform/ui/ui_backend.h"

namespace {

// A test helper that plays one desktop-side part per run, chosen by its first argument, and writes
// what it sees as lines to the report file whose path is the second argument (kept in gReport).
// The watcher and notification modes own a well-known bus name, answer calls from an event loop
// that never ends, and report each call; the watcher also reads each item that registers, through
// synchronous calls from inside the call handler. The click, press, close and window modes send
// one request on the bus or to X and return. The balloons, icon and questions modes start the
// platform UI and pump its queue until a reported condition holds.
std::string gReport;

// Only LF is escaped, as the two characters backslash and n, so "a\nb" becomes a 4-character
// field; a TAB inside a field passes through unchanged.
std::string Field(std::string s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// Opens and closes the file for every line, with O_APPEND, so each line goes to the end as soon as
// it is written and a reader polling the file sees it at once. If the file cannot be opened, the
// line is dropped without notice.
void Report(const std::string& line) {
    const int fd = ::open(gReport.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// Any failure to reach the session bus ends the process with status 3.
GDBusConnection* Bus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "");
        std::exit(3);
    }
    return bus;
}

// ---- the watcher ----

constexpr const char* kWatcherXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
</node>)xml";

// Turns a property value into report text: strings and object paths as they are, booleans as true
// or false, pixmap arrays as a summary, a tooltip as its title only, and anything else in
// GVariant's printed form without type annotations.
std::string Text(GVariant* v) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
        return g_variant_get_string(v, nullptr);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN))
        return g_variant_get_boolean(v) ? "true" : "false";
    if (g_variant_is_of_type(v, G_VARIANT_TYPE("a(iiay)"))) {
        std::string out;
        GVariantIter it;
        g_variant_iter_init(&it, v);
        gint32 w = 0, h = 0;
        GVariant* bytes = nullptr;
        // Each pixmap as WxH:bytes:alpha, the alpha of its top left pixel (ARGB).
        while (g_variant_iter_next(&it, "(ii@ay)", &w, &h, &bytes)) {
            if (!out.empty()) out += ",";
            gsize n = 0;
            const auto* argb =
                static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &n, 1));
            // One 22x22 pixmap gives "22x22:1936:255" when its first pixel is opaque (22*22*4
            // bytes); fewer than 4 bytes gives -1 in place of the alpha.
            out += std::to_string(w) + "x" + std::to_string(h) + ":" + std::to_string(n) + ":" +
                   std::to_string(n >= 4 ? argb[0] : -1);
            g_variant_unref(bytes);
        }
        return out;
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
        const gchar* title = nullptr;
        // A tooltip is (icon name, pixmaps, title, text); child 2 is the title.
        g_variant_get_child(v, 2, "&s", &title);
        return title;
    }
    gchar* printed = g_variant_print(v, FALSE);
    std::string out = printed;
    g_free(printed);
    return out;
}

// Walks a dbusmenu layout node depth first, so parents are reported before their children, in the
// order they are listed.
void ReportLayout(GVariant* item) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(item, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* label = "";
    const gchar* type = "standard";
    // Lookups that miss leave the defaults, so an item without a label reports an empty label and
    // one without a type reports "standard", for example "menu\t3\tstandard\t".
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    // The root node has id 0 and is only the container, so it is not reported.
    if (id != 0) Report(std::string("menu\t") + std::to_string(id) + "\t" + type + "\t" + label);
    GVariantIter it;
    g_variant_iter_init(&it, children);
    while (GVariant* child = g_variant_iter_next_value(&it)) {
        // Children come as an array of variants, so each must be unwrapped before recursing.
        GVariant* inner = g_variant_get_variant(child);
        ReportLayout(inner);
        g_variant_unref(inner);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
}

// Reads what a registered item shows, then reports it.
void ReadItem(GDBusConnection* bus, const std::string& dest, const std::string& path) {
    GError* error = nullptr;
    // Waits for at most 5 s; on failure the error message is reported in place of the properties.
    GVariant* all = g_dbus_connection_call_sync(
        bus, dest.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    std::string menuPath;
    if (all) {
        GVariant* dict = g_variant_get_child_value(all, 0);
        // Properties are reported in this fixed order, and any the item lacks are skipped.
        for (const char* name : {"Id", "Title", "Status", "Category", "ItemIsMenu", "Menu",
                                 "IconPixmap", "ToolTip", "IconThemePath"}) {
            if (GVariant* v = g_variant_lookup_value(dict, name, nullptr)) {
                const std::string text = Text(v);
                // The Menu object path, if given, is where the layout is read from next.
                if (std::strcmp(name, "Menu") == 0) menuPath = text;
                Report(std::string("prop\t") + name + "\t" + text);
                g_variant_unref(v);
            }
        }
        g_variant_unref(dict);
        g_variant_unref(all);
    } else {
        Report(std::string("error\tGetAll\t") + (error ? error->message : ""));
    }
    if (!menuPath.empty()) {
        GVariant* layout = g_dbus_connection_call_sync(
            bus, dest.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
            G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (layout) {
            GVariant* root = g_variant_get_child_value(layout, 1);
            ReportLayout(root);
            g_variant_unref(root);
            g_variant_unref(layout);
        }
    }
    // Written after the properties and menu, and even after a GetAll error, so a test can wait for
    // this line before checking the rest.
    Report("done\t" + dest);
}

void WatcherCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                 const gchar* method, GVariant* args, GDBusMethodInvocation* invocation, gpointer) {
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        g_variant_get(args, "(&s)", &service);
        const std::string s = service;
        // A registration may name an object path (starting with '/') instead of a bus name; then
        // the caller's own unique name is the destination and that path the object, otherwise the
        // default item path is used.
        const std::string dest = s[0] == '/' ? sender : s;
        const std::string path = s[0] == '/' ? s : "/StatusNotifierItem";
        // Answers before reading the item, so an item that waits for this reply before serving
        // calls can answer the GetAll that follows instead of leaving it to time out after 5 s.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        Report("registered\t" + s);
        ReadItem(bus, dest, path);
        return;
    }
    // Host registration and anything else is accepted without effect.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* WatcherProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GError**, gpointer) {
    // Host registered is always true, so items behave as if a tray is shown; any other property,
    // RegisteredStatusNotifierItems included, is an empty list.
    if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(TRUE);
    return g_variant_new_strv(nullptr, 0);
}

// ---- the notification server ----

constexpr const char* kNotifyXml = R"xml(<node>
 <interface name="org.freedesktop.Notifications">
  <method name="Notify">
   <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
   <arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
   <arg type="s" direction="out"/><arg type="s" direction="out"/>
   <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
 </interface>
</node>)xml";

// Last id handed to a new notification; the first is 1.
guint32 gNextId = 0;

void NotifyCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                const gchar* method, GVariant* args, GDBusMethodInvocation* invocation, gpointer) {
    const std::string m = method;
    if (m == "Notify") {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        GVariant* hints = nullptr;
        gint32 timeout = 0;
        // The actions array is skipped (a null pointer in the output list).
        g_variant_get(args, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                      nullptr, &hints, &timeout);
        guchar urgency = 1;
        // If the hints carry no urgency byte, 1 is reported.
        g_variant_lookup(hints, "urgency", "y", &urgency);
        std::string image = "none";
        if (GVariant* data = g_variant_lookup_value(hints, "image-data", nullptr)) {
            gint32 w = 0, h = 0;
            // Of the image-data structure only width and height are read and reported, as "WxH".
            g_variant_get(data, "(iiibii@ay)", &w, &h, nullptr, nullptr, nullptr, nullptr, nullptr);
            image = std::to_string(w) + "x" + std::to_string(h);
            g_variant_unref(data);
        }
        g_variant_unref(hints);
        // A replacing notification keeps the id it replaces, so Notify with replaces 0 then with
        // replaces 1 both return 1; otherwise the counter advances.
        const guint32 id = replaces != 0 ? replaces : ++gNextId;
        Report("notify\t" + Field(app) + "\t" + std::to_string(replaces) + "\t" + Field(icon) +
               "\t" + Field(summary) + "\t" + Field(body) + "\t" + std::to_string(urgency) + "\t" +
               std::to_string(timeout) + "\t" + image + "\t" + std::to_string(id));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (m == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(args, "(u)", &id);
        Report("close\t" + std::to_string(id));
        // The signal is sent to the caller only, with reason 3, the notification spec's code for a
        // close asked for by CloseNotification.
        g_dbus_connection_emit_signal(bus, sender, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "NotificationClosed",
                                      g_variant_new("(uu)", id, 3u), nullptr);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "GetCapabilities") {
        const char* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else {
        // Any other method, GetServerInformation in practice, gets the fixed server information.
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "test", "zavo", "1", "1.2"));
    }
}

// Registers the object, then claims the name, reports "ready" and runs a loop that nothing here
// stops, so the process serves until it is killed.
int Serve(const char* xml, const char* name, const char* path, GDBusInterfaceMethodCallFunc call,
          GDBusInterfaceGetPropertyFunc property) {
    GDBusConnection* bus = Bus();
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    // Static because the connection keeps a pointer to the vtable for as long as the object stays
    // registered.
    static GDBusInterfaceVTable table{};
    table.method_call = call;
    table.get_property = property;
    g_dbus_connection_register_object(bus, path, info->interfaces[0], &table, nullptr, nullptr,
                                      nullptr);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    guint32 result = 0;
    // If the call fails, result stays 0 and the name counts as not owned.
    if (reply) g_variant_get(reply, "(u)", &result);
    // 1 is the bus's reply for becoming primary owner; with queueing refused, any other reply
    // means another process holds the name, and the exit status is 4.
    if (result != 1) {
        std::fprintf(stderr, "cannot own %s\n", name);
        return 4;
    }
    g_variant_unref(reply);
    Report(std::string("ready\t") + name);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}

// Sends one "clicked" event with an int32 0 as data and timestamp 0 to the /MenuBar object,
// waiting up to 5 s; a failed call gives exit status 5.
int Click(const std::string& service, int id) {
    GDBusConnection* bus = Bus();
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        std::fprintf(stderr, "Event failed: %s\n", error ? error->message : "");
        return 5;
    }
    g_variant_unref(reply);
    return 0;
}

// Sends all count events before waiting for any reply, then iterates the default context until
// every reply or error has come back. Pending lives on this stack frame, which is safe to hand to
// the callbacks only because the loop does not return before each has run. With a count of 0
// nothing is sent and the result is 0.
int Clicks(const std::string& service, int id, int count) {
    GDBusConnection* bus = Bus();
    struct Pending {
        int left = 0;
        int failed = 0;
    } pending{count, 0};
    for (int i = 0; i < count; ++i) {
        g_dbus_connection_call(
            bus, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (reply)
                    g_variant_unref(reply);
                else
                    ++p->failed;
                --p->left;
            },
            &pending);
    }
    while (pending.left > 0) g_main_context_iteration(nullptr, TRUE);
    if (pending.failed) std::fprintf(stderr, "%d of %d events failed\n", pending.failed, count);
    return pending.failed ? 5 : 0;
}

// Uses the display named by DISPLAY; without one the process ends with status 3.
Display* OpenX() {
    Display* x = XOpenDisplay(nullptr);
    if (!x) {
        std::fprintf(stderr, "no display\n");
        std::exit(3);
    }
    return x;
}

// Sends the same client message a window manager sends for the close box, to the window itself
// with an empty event mask, which X delivers to the client that created the window.
int Close(const char* window) {
    Display* x = OpenX();
    XEvent e{};
    e.xclient.type = ClientMessage;
    // Base 0 accepts the id in decimal or with a 0x prefix.
    e.xclient.window = std::strtoul(window, nullptr, 0);
    e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, e.xclient.window, False, NoEventMask, &e);
    // Flushes and waits until the server has the event, since closing the display right after
    // could otherwise lose it.
    XSync(x, False);
    XCloseDisplay(x);
    return 0;
}

// The names of the atoms of an ATOM[] property, blank-separated.
std::string AtomNames(Display* x, Window w, const char* property) {
    // A property the window lacks, or one not in 32-bit format, gives an empty string.
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    // Reads at most 64 atoms; Xlib returns 32-bit items as longs, so the data can be read as an
    // Atom array.
    if (XGetWindowProperty(x, w, XInternAtom(x, property, False), 0, 64, False, XA_ATOM, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 32) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(x, atoms[i]);
            if (!out.empty()) out += " ";
            out += name ? name : "?";
            if (name) XFree(name);
        }
    }
    if (data) XFree(data);
    return out;
}

// Writes three lines to standard output, for example "type\t_NET_WM_WINDOW_TYPE_DIALOG", "state\t"
// with no atoms, and "size\t200x100\tnone" when only a minimum size is set.
int WindowReport(const char* window) {
    Display* x = OpenX();
    const Window w = std::strtoul(window, nullptr, 0);
    std::printf("type\t%s\n", AtomNames(x, w, "_NET_WM_WINDOW_TYPE").c_str());
    std::printf("state\t%s\n", AtomNames(x, w, "_NET_WM_STATE").c_str());
    XSizeHints hints{};
    long supplied = 0;
    auto size = [](bool set, int width, int height) {
        return set ? std::to_string(width) + "x" + std::to_string(height) : std::string("none");
    };
    // Without any WM_NORMAL_HINTS both sizes are "none"; otherwise each size shows only if its
    // flag is set in the hints.
    if (XGetWMNormalHints(x, w, &hints, &supplied)) {
        std::printf("size\t%s\t%s\n",
                    size(hints.flags & PMinSize, hints.min_width, hints.min_height).c_str(),
                    size(hints.flags & PMaxSize, hints.max_width, hints.max_height).c_str());
    } else {
        std::printf("size\tnone\tnone\n");
    }
    XCloseDisplay(x);
    return 0;
}

// Calls Activate, ContextMenu or any method named with (x, y) = (0, 0) on the default item path,
// waiting up to 5 s; failure gives exit status 5.
int Press(const std::string& service, const std::string& method) {
    GDBusConnection* bus = Bus();
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method.c_str(),
        g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        std::fprintf(stderr, "%s failed: %s\n", method.c_str(), error ? error->message : "");
        return 5;
    }
    g_variant_unref(reply);
    return 0;
}

// ---- the platform's balloons ----

int Balloons(const std::string& serverReport) {
    std::string problem;
    // Anything but the desktop form, such as a failed start, ends this mode with status 6 and the
    // reason on standard error.
    if (platform::ui::StartUserInterface(problem) != platform::ui::Form::Desktop) {
        std::fprintf(stderr, "no desktop: %s\n", problem.c_str());
        return 6;
    }
    using namespace platform::ui;
    platform::ui::Window window;
    window.CreateTopLevel("balloons");
    NotifyIconData icon;
    icon.window = window.Id();
    icon.id = 1;
    icon.icon = 128;
    // NIF_INFO makes the icon show the balloon fields carried with it, set on each modify below.
    icon.flags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO;
    CopyIconText(icon.tip, u"tip");
    ShellNotifyIcon(NIM_ADD, icon);
    struct Shown {
        const char16_t* title;
        const char16_t* text;
        unsigned flags;
    } shown[] = {{u"ZAVO3.1", u"first\nballoon", NIIF_INFO | NIIF_LARGE_ICON},
                 {u"ZAVO3.1", u"second", NIIF_WARNING | NIIF_LARGE_ICON},
                 {u"ZAVO3.1", u"third", NIIF_ERROR | NIIF_LARGE_ICON},
                 {u"", u"", NIIF_NONE}};
    for (const Shown& s : shown) {
        CopyIconText(icon.infoTitle, s.title);
        CopyIconText(icon.info, s.text);
        icon.infoFlags = s.flags;
        ShellNotifyIcon(NIM_MODIFY, icon);
    }
    // Until the server has seen the close (at most 10 s): the requests go one after another.
    const gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    // A timer that does nothing but fire every 20 ms, so the context has an event to wake for and
    // the done test below is checked again even while nothing else arrives.
    g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    PumpRules rules;
    // Reads the whole server report each time; once it holds a close line, or 10 s have passed,
    // the pump ends and the icon is removed.
    rules.done = [&] {
        std::string text;
        platform::fs::ReadFile(serverReport, text);
        return text.find("close\t") != std::string::npos || g_get_monotonic_time() > end;
    };
    Pump(rules);
    ShellNotifyIcon(NIM_DELETE, icon);
    return 0;
}

// ---- the icon on a bus that may not answer ----

class IconWindow : public platform::ui::Window {
public:
    // Filled in by Icon before the icon is added and reused by every modify and the final delete.
    platform::ui::NotifyIconData icon;
    std::intptr_t WindowProc(unsigned message, std::uintptr_t wParam,
                             std::intptr_t lParam) override {
        using namespace platform::ui;
        // Only WM_COMMAND with wParam 1 is handled here; every other message goes to the base
        // window.
        if (message != WM_COMMAND || wParam != 1) return Window::WindowProc(message, wParam, lParam);
        // Enough for the bus connection's buffers to fill when nobody reads them.
        icon.flags = NIF_TIP;
        for (int i = 0; i < 5000; ++i) {
            CopyIconText(icon.tip, platform::Utf8ToUtf16("tip " + std::to_string(i)));
            ShellNotifyIcon(NIM_MODIFY, icon);
        }
        ShellNotifyIcon(NIM_DELETE, icon);
        Report("deleted");
        // Ends the pump in Icon, whose rules take the quit message.
        PostQuitMessage(0);
        return 0;
    }
};

// Adds the icon with a registered callback message, reports "added" once the add has returned,
// then pumps until the window's command posts a quit. Anything but the desktop form gives status
// 6.
int Icon() {
    std::string problem;
    if (platform::ui::StartUserInterface(problem) != platform::ui::Form::Desktop) {
        std::fprintf(stderr, "no desktop: %s\n", problem.c_str());
        return 6;
    }
    using namespace platform::ui;
    IconWindow window;
    window.CreateTopLevel("icon");
    window.icon.window = window.Id();
    window.icon.id = 1;
    window.icon.icon = 128;
    window.icon.flags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    // The callback message is registered by name, which gives a message number distinct from fixed
    // ones.
    window.icon.callbackMessage = RegisterWindowMessage("icon");
    CopyIconText(window.icon.tip, u"tip");
    ShellNotifyIcon(NIM_ADD, window.icon);
    Report("added");
    PumpRules rules;
    rules.takeQuit = true;
    Pump(rules);
    return 0;
}

// ---- a question of another thread while the UI thread asks one ----

std::atomic<int> gAnswered{0};

// Called from both the worker thread and the UI thread, hence the atomic counter; waking every
// queue lets the pump re-test its done rule after the count changes.
void Answered(const char* who) {
    Report(std::string("answered\t") + who);
    ++gAnswered;
    platform::ui::WakeAllQueues();
}

// Once the worker's box is on screen (a window mapped with its title), the UI thread asks too,
// from a message run in that box's loop, as a menu command would.
gboolean OnMap(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    // The hook is added for the map signal of every widget, so it returns TRUE to stay installed,
    // and the static flag makes only the first mapped window titled "worker" post the UI thread's
    // question.
    GObject* widget = G_OBJECT(g_value_get_object(&values[0]));
    static bool asked = false;
    if (asked || !GTK_IS_WINDOW(widget)) return TRUE;
    const char* title = gtk_window_get_title(GTK_WINDOW(widget));
    if (!title || std::strcmp(title, "worker") != 0) return TRUE;
    asked = true;
    // Posts the question instead of asking it here, so the box is shown from a message of the
    // queue current where the hook runs, and not from inside the map emission.
    platform::ui::CurrentQueue().PostTask([] {
        platform::MessageBox("from the UI thread", "main", platform::MB_OK);
        Answered("main");
    });
    return TRUE;
}

// Installs the map hook before starting the worker, so the worker's box cannot be mapped unseen.
// The pump runs until both answers are counted, and only then is the worker joined, since its box
// needs the UI loop running to be shown and answered.
int Questions() {
    std::string problem;
    if (platform::ui::StartUserInterface(problem) != platform::ui::Form::Desktop) {
        std::fprintf(stderr, "no desktop: %s\n", problem.c_str());
        return 6;
    }
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, OnMap, nullptr,
                               nullptr);
    Report("ready\tquestions");
    std::thread worker([] {
        platform::MessageBox("from the worker", "worker", platform::MB_OK);
        Answered("worker");
    });
    platform::ui::PumpRules rules;
    rules.done = [] { return gAnswered.load() == 2; };
    platform::ui::Pump(rules);
    worker.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The second argument is always taken as the report path, even in modes where it is a service
    // name or window id; with fewer than three arguments, or an unknown mode or too few arguments
    // for one, the status is 2.
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    gReport = argv[2];
    if (mode == "watcher") {
        return Serve(kWatcherXml, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                     WatcherCall, WatcherProperty);
    }
    if (mode == "notifications") {
        return Serve(kNotifyXml, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                     NotifyCall, nullptr);
    }
    if (mode == "click" && argc >= 4) return Click(argv[2], std::atoi(argv[3]));
    if (mode == "clicks" && argc >= 5)
        return Clicks(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "press" && argc >= 4) return Press(argv[2], argv[3]);
    if (mode == "close") return Close(argv[2]);
    if (mode == "window") return WindowReport(argv[2]);
    if (mode == "balloons") return Balloons(argv[2]);
    if (mode == "questions") return Questions();
    if (mode == "icon") return Icon();
    return 2;
}
