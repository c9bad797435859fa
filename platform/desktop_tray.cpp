// The notification icon of the desktop form: a StatusNotifierItem on the session bus, registered
// with org.kde.StatusNotifierWatcher, its menu exported with com.canonical.dbusmenu, and its
// balloons as org.freedesktop.Notifications. All of it runs on the UI thread.
#include <unistd.h>

#include <deque>
#include <string>

#include "platform/app.h"
#include "platform/desktop_internal.h"
#include "platform/diagnostics.h"
#include "platform/notifyicon.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "resources/UiTables.h"

namespace platform::desktop {
namespace {

// Source file name passed with each diagnostic this tray logs.
constexpr const char* kFile = "desktop_tray.cpp";
// The item and its menu are exported at these two object paths on one session connection, and the
// item's Menu property points hosts at the second.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// The watcher's well-known bus name is also its interface name in the RegisterStatusNotifierItem
// call, and kWatcherPath is the object that call goes to.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The notification server is reached by its well-known name, which is also the interface name in
// the Notify and CloseNotification calls.
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
// The program's name in its notifications.
constexpr const char* kAppName = "ZAVO3.1";

// Introspection data parsed in Connect; ItemProperty must answer each property named here, and
// ItemCall receives each method, though only Activate and ContextMenu have an effect.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// The menu interface served by MenuCall and MenuProperty; of its signals none is emitted by this
// file, so hosts keep the layout they read at revision 1.
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg type="u" name="revision"/>
   <arg type="i" name="parent"/>
  </signal>
  <signal name="ItemActivationRequested">
   <arg type="i" name="id"/>
   <arg type="u" name="timestamp"/>
  </signal>
 </interface>
</node>)xml";

// What a balloon asks of the notification server.
struct Balloon {
    // When set, the request only closes the balloon on screen, and title, text and flags are not
    // used.
    bool close = false;
    std::string title, text;
    // Only the low four bits are read, in Next, to choose the urgency hint.
    unsigned infoFlags = 0;
};

// Holds the one status item of the process: the bus connection, the exported objects and owned
// name, the icon data last applied, and the queue of balloon requests. Every GDBus registration
// and call gets this object as its user data, so it has to outlive them all.
class Tray {
public:
    static Tray& Instance() {
        static Tray* tray = new Tray;  // kept: the bus may still call while the process ends
        return *tray;
    }

    // Mirrors the notify-icon messages: ADD stores the icon data and exports the item; MODIFY and
    // DELETE act only while the item is shown and both window and id match the stored ones, so a
    // call about another icon is ignored.
    void Apply(unsigned message, const ui::NotifyIconData& icon) {
        switch (message) {
        case ui::NIM_ADD:
            icon_ = icon;
            // Show returns at once when already shown, so a repeated ADD only replaces icon_,
            // emits no change signal, and keeps the bus name made from the earlier id.
            Show();
            // On ADD a balloon needs a non-empty info text; an empty one is simply not shown
            // rather than closing anything.
            if ((icon.flags & ui::NIF_INFO) && icon.info[0]) ShowBalloon(icon);
            break;
        case ui::NIM_MODIFY:
            if (!shown_ || icon.window != icon_.window || icon.id != icon_.id) return;
            icon_ = icon;
            // These signals carry no arguments; hosts read Title and ToolTip again, and both are
            // built from icon_ at each read.
            Emit(kItemPath, "org.kde.StatusNotifierItem", "NewTitle");
            Emit(kItemPath, "org.kde.StatusNotifierItem", "NewToolTip");
            // Unlike ADD, MODIFY passes an empty title and text through, and ShowBalloon turns
            // that into a close of the balloon on screen.
            if (icon.flags & ui::NIF_INFO) ShowBalloon(icon);
            break;
        case ui::NIM_DELETE:
            if (!shown_ || icon.window != icon_.window || icon.id != icon_.id) return;
            Hide();
            break;
        default: break;
        }
    }

private:
    // Gets the shared session bus on the first call and parses both introspection documents; when
    // the bus cannot be reached it logs a warning, leaves bus_ null and returns false, so the next
    // Show or Next tries again.
    bool Connect() {
        if (bus_) return true;
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus_) {
            Diagnose(
                Severity::Warn, kFile, __LINE__, "ShellNotifyIcon",
                std::string("セッションバスに接続できません。") + (error ? error->message : ""));
            if (error) g_error_free(error);
            return false;
        }
        itemInfo_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
        menuInfo_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
        return itemInfo_ && menuInfo_;
    }

    // Exports both objects, asks for a per-process name and starts watching for the watcher.
    // Registration needs both NameAcquired and WatcherAppeared, and whichever of the two fires
    // second makes Register send the request.
    void Show() {
        if (shown_ || !Connect()) return;
        // Static so the tables outlive the registrations that point at them; the vtable order is
        // method call, get property, set property.
        static const GDBusInterfaceVTable itemTable = {ItemCall, ItemProperty, nullptr, {}};
        static const GDBusInterfaceVTable menuTable = {MenuCall, MenuProperty, nullptr, {}};
        itemObject_ = g_dbus_connection_register_object(bus_, kItemPath, itemInfo_->interfaces[0],
                                                        &itemTable, this, nullptr, nullptr);
        menuObject_ = g_dbus_connection_register_object(bus_, kMenuPath, menuInfo_->interfaces[0],
                                                        &menuTable, this, nullptr, nullptr);
        // Pid and icon id make the name, so two running processes do not ask for the same one; for
        // example, process 4242 showing icon id 1 owns org.kde.StatusNotifierItem-4242-1.
        name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                std::to_string(icon_.id);
        nameOwner_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                  NameAcquired, nullptr, this, nullptr);
        // A fresh show may again warn once that no watcher is present.
        warned_ = false;
        // The callbacks come later from the main loop, not during this call; WatcherVanished runs
        // when the watch finds no owner for the name.
        watcherWatch_ =
            g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           WatcherAppeared, WatcherVanished, this, nullptr);
        shown_ = true;
    }

    // Undoes Show: queues a close for a balloon that is shown or on its way, drops the watch, the
    // name and both objects, and clears the flags so a later ADD starts from the beginning. bus_
    // itself stays open for later shows and balloons.
    void Hide() {
        // A balloon goes with its icon.
        if (notification_ != 0 || notifying_) Queue({true, {}, {}, 0});
        if (watcherWatch_) g_bus_unwatch_name(watcherWatch_);
        if (nameOwner_) g_bus_unown_name(nameOwner_);
        if (itemObject_) g_dbus_connection_unregister_object(bus_, itemObject_);
        if (menuObject_) g_dbus_connection_unregister_object(bus_, menuObject_);
        // Zero marks each registration as gone, so a second Hide skips the unregister calls.
        watcherWatch_ = nameOwner_ = itemObject_ = menuObject_ = 0;
        shown_ = acquired_ = watcherPresent_ = false;
        // Out before the process may end: the panel drops the item at once.
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

    // Called from both NameAcquired and WatcherAppeared and returns until both have happened; when
    // the watcher restarts, WatcherAppeared registers the item with the new one again.
    void Register() {
        if (!acquired_ || !watcherPresent_) return;
        // Asynchronous with a 5000 ms timeout; Registered only logs the outcome and keeps no
        // state.
        g_dbus_connection_call(bus_, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               5000, nullptr, Registered, this);
    }

    // Finishes the watcher call: a reply is dropped and logged at debug level, a failure is logged
    // as a warning with the bus error text.
    static void Registered(GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
            g_variant_unref(reply);
            Diagnose(Severity::Debug, kFile, __LINE__, "ShellNotifyIcon",
                     "通知領域にアイコンを登録しました。");
            return;
        }
        Diagnose(
            Severity::Warn, kFile, __LINE__, "ShellNotifyIcon",
            std::string("通知領域にアイコンを登録できません。") + (error ? error->message : ""));
        if (error) g_error_free(error);
    }

    // Records that the bus name is owned, then tries to register.
    static void NameAcquired(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Tray*>(data);
        self->acquired_ = true;
        self->Register();
    }
    // Resetting warned_ means a later loss of the watcher is reported again.
    static void WatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Tray*>(data);
        self->watcherPresent_ = true;
        self->warned_ = false;
        self->Register();
    }
    // Warns once per absence: the flag stays set until the watcher appears again or Show starts a
    // new watch.
    static void WatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Tray*>(data);
        self->watcherPresent_ = false;
        if (self->warned_) return;
        self->warned_ = true;
        Diagnose(Severity::Warn, kFile, __LINE__, "ShellNotifyIcon",
                 "通知領域(StatusNotifierWatcher)がありません。現れたらアイコンを登録します。");
    }

    // Broadcasts an argument-less signal (null destination) from the given path; nothing is sent
    // before a bus exists.
    void Emit(const char* path, const char* interface, const char* signal) {
        if (bus_)
            g_dbus_connection_emit_signal(bus_, nullptr, path, interface, signal, nullptr, nullptr);
    }

    // ---- the item ----

    std::string Tip() const { return Utf16ToUtf8(std::u16string_view(icon_.tip)); }

    // Builds the a(iiay) list from the current icon resource: one entry of width, height and ARGB
    // bytes when IconArgb succeeds, otherwise an empty list. The result is floating, for the
    // caller's variant to take over.
    GVariant* Pixmaps() const {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        int width = 0, height = 0;
        std::vector<unsigned char> argb;
        if (IconArgb(icon_.icon, width, height, argb)) {
            GVariant* bytes =
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
            g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
        }
        return g_variant_builder_end(&list);
    }

    // An empty a(iiay) for the overlay and attention images, which this item never has.
    static GVariant* NoPixmaps() {
        return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }

    // Answers each property of kItemXml from icon_ at read time, so values follow the last MODIFY
    // without extra state; names outside that list give null.
    static GVariant* ItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError**, gpointer data) {
        auto* self = static_cast<Tray*>(data);
        const std::string n = name;
        if (n == "Category") return g_variant_new_string("ApplicationStatus");
        if (n == "Id") return g_variant_new_string(kAppName);
        // The UTF-16 tip text of the icon, converted to UTF-8 on each read.
        if (n == "Title") return g_variant_new_string(self->Tip().c_str());
        if (n == "Status") return g_variant_new_string("Active");
        // Zero: no window is named for the host.
        if (n == "WindowId") return g_variant_new_int32(0);
        if (n == "IconPixmap") return self->Pixmaps();
        if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return NoPixmaps();
        if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
            n == "AttentionMovieName")
            return g_variant_new_string("");
        // The tuple is icon name, pixmaps, title and description; the tip goes in the title slot
        // and both names stay empty.
        if (n == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", self->Pixmaps(), self->Tip().c_str(), "");
        // Either button opens the menu, as the menu's own press does.
        if (n == "ItemIsMenu") return g_variant_new_boolean(TRUE);
        // Points hosts at the menu object exported at kMenuPath.
        if (n == "Menu") return g_variant_new_object_path(kMenuPath);
        return nullptr;
    }

    // Every call gets an empty reply, so Scroll and SecondaryActivate are acknowledged and have no
    // effect.
    static void ItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                         gpointer data) {
        auto* self = static_cast<Tray*>(data);
        const std::string m = method;
        // A host that opens no menu of its own passes the press on, as a click on the icon.
        if (m == "Activate") self->Press(ui::WM_LBUTTONDOWN, ui::WM_LBUTTONUP);
        // A context-menu request becomes a right-button click on the icon.
        if (m == "ContextMenu") self->Press(ui::WM_RBUTTONDOWN, ui::WM_RBUTTONUP);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Posts a down and an up message to the icon's window with the icon's callback message, wParam
    // the icon id and lParam the mouse message; nothing is posted without NIF_MESSAGE or with
    // callback message 0.
    void Press(unsigned down, unsigned up) {
        if (!(icon_.flags & ui::NIF_MESSAGE) || icon_.callbackMessage == 0) return;
        ui::PostWindowMessages(
            icon_.window, {{0, icon_.callbackMessage, icon_.id, static_cast<std::intptr_t>(down)},
                           {0, icon_.callbackMessage, icon_.id, static_cast<std::intptr_t>(up)}});
    }

    // ---- the menu: the menu resource of the icon's id; items carry their command ids ----

    const zavo_resources::Menu* Menu() const { return zavo_resources::FindMenu(icon_.icon); }

    // Separators have small ids of their own (their place), never a command's.
    static int ItemId(const zavo_resources::MenuItem& item, std::size_t index) {
        // A command keeps its own id, e.g. 32771; a separator at index 2 gets 3.
        return item.id != 0 ? static_cast<int>(item.id) : static_cast<int>(index + 1);
    }

    // Id 0 is the root, marked as having a submenu; any other id is searched for and gives a
    // separator type, or a label with enabled and visible set. An id no item has gives an empty
    // dictionary, and the result is floating for the caller.
    GVariant* ItemProperties(int id) const {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        const zavo_resources::Menu* menu = Menu();
        if (id == 0) {
            g_variant_builder_add(&props, "{sv}", "children-display",
                                  g_variant_new_string("submenu"));
        } else if (menu) {
            for (std::size_t i = 0; i < menu->count; ++i) {
                const zavo_resources::MenuItem& item = menu->items[i];
                if (ItemId(item, i) != id) continue;
                if (item.id == 0) {
                    g_variant_builder_add(&props, "{sv}", "type",
                                          g_variant_new_string("separator"));
                } else {
                    g_variant_builder_add(&props, "{sv}", "label",
                                          g_variant_new_string(MnemonicText(item.text).c_str()));
                    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
                    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
                }
            }
        }
        return g_variant_builder_end(&props);
    }

    // The root is always known, even without a menu resource; other ids are checked against the
    // same ItemId numbering used in the layout.
    bool Known(int id) const {
        const zavo_resources::Menu* menu = Menu();
        if (id == 0) return true;
        for (std::size_t i = 0; menu && i < menu->count; ++i)
            if (ItemId(menu->items[i], i) == id) return true;
        return false;
    }

    // Only the root has children, and each child is built with depth 0 so no deeper level is
    // walked. A depth of -1 or any positive depth lists the children; 0 gives the root alone.
    GVariant* Layout(int id, int depth) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        const zavo_resources::Menu* menu = Menu();
        if (id == 0 && depth != 0 && menu) {
            for (std::size_t i = 0; i < menu->count; ++i)
                g_variant_builder_add(&children, "v", Layout(ItemId(menu->items[i], i), 0));
        }
        // Each entry is id, properties and children, the children each wrapped in a variant.
        return g_variant_new("(i@a{sv}@av)", id, ItemProperties(id),
                             g_variant_builder_end(&children));
    }

    // Separators are skipped, so only command items act; a matching command is journaled and
    // posted to the icon's window as WM_COMMAND with wParam the id. An id no command has does
    // nothing.
    void Clicked(int id) {
        const zavo_resources::Menu* menu = Menu();
        for (std::size_t i = 0; menu && i < menu->count; ++i) {
            if (menu->items[i].id == 0 || ItemId(menu->items[i], i) != id) continue;
            AppendJournal({"dbusmenu", "clicked", std::to_string(id)});
            ui::PostWindowMessages(icon_.window,
                                   {{0, ui::WM_COMMAND, static_cast<std::uintptr_t>(id), 0}});
        }
    }

    // Serves the dbusmenu methods from the menu resource, built fresh on each call.
    static void MenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                         gpointer data) {
        auto* self = static_cast<Tray*>(data);
        const std::string m = method;
        if (m == "GetLayout") {
            gint32 parent = 0, depth = 0;
            // A null pointer for @as skips the property filter, so every property is always
            // returned.
            g_variant_get(args, "(ii@as)", &parent, &depth, nullptr);
            // A parent id that no item has is answered with InvalidArgs instead of an empty
            // layout.
            if (!self->Known(parent)) {
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such menu item");
                return;
            }
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(u@(ia{sv}av))", 1u, self->Layout(parent, depth)));
        } else if (m == "GetGroupProperties") {
            GVariantIter* ids = nullptr;
            g_variant_get(args, "(ai@as)", &ids, nullptr);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            gint32 id = 0;
            // Ids that no item has are left out of the reply without an error.
            while (g_variant_iter_next(ids, "i", &id))
                if (self->Known(id))
                    g_variant_builder_add(&out, "(i@a{sv})", id, self->ItemProperties(id));
            g_variant_iter_free(ids);
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
        } else if (m == "GetProperty") {
            gint32 id = 0;
            const gchar* name = nullptr;
            // "&s" borrows the name from args, which lives until the handler returns.
            g_variant_get(args, "(i&s)", &id, &name);
            GVariant* props = self->ItemProperties(id);
            GVariant* value = g_variant_lookup_value(props, name, nullptr);
            // Sinking and then unreffing frees the floating dictionary; the looked-up value holds
            // its own reference.
            g_variant_unref(g_variant_ref_sink(props));
            if (!value) {
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
                return;
            }
            // The "v" slot takes its own reference to the non-floating value, so the lookup's
            // reference is dropped after the reply.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            g_variant_unref(value);
        } else if (m == "Event") {
            gint32 id = 0;
            const gchar* event = nullptr;
            // Data and timestamp are skipped; only "clicked" acts, and other event ids get an
            // empty reply.
            g_variant_get(args, "(i&svu)", &id, &event, nullptr, nullptr);
            if (std::string(event) == "clicked") self->Clicked(id);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (m == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(args, "(a(isvu))", &events);
            gint32 id = 0;
            const gchar* event = nullptr;
            GVariant* value = nullptr;
            guint32 time = 0;
            // Each "v" comes out as a new reference that is released in the loop body, while "&s"
            // borrows from the array.
            while (g_variant_iter_next(events, "(i&svu)", &id, &event, &value, &time)) {
                if (std::string(event) == "clicked") self->Clicked(id);
                g_variant_unref(value);
            }
            g_variant_iter_free(events);
            // idErrors is always empty, even for ids no item has.
            g_dbus_method_invocation_return_value(
                invocation,
                g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        } else if (m == "AboutToShow") {
            // The menu is rebuilt at each GetLayout, so no update is ever needed before showing
            // it.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (m == "AboutToShowGroup") {
            g_dbus_method_invocation_return_value(
                invocation,
                g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                              g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        } else {
            // Any other method name is answered with UnknownMethod.
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
    }

    // Fixed menu properties: protocol version 3, left-to-right text, normal status and no icon
    // theme paths.
    static GVariant* MenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError**, gpointer) {
        const std::string n = name;
        if (n == "Version") return g_variant_new_uint32(3);
        if (n == "TextDirection") return g_variant_new_string("ltr");
        if (n == "Status") return g_variant_new_string("normal");
        if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        return nullptr;
    }

    // ---- balloons ----

    void ShowBalloon(const ui::NotifyIconData& icon) {
        // Builds a request from the icon's info title, text and flags.
        Balloon b;
        b.title = Utf16ToUtf8(std::u16string_view(icon.infoTitle));
        b.text = Utf16ToUtf8(std::u16string_view(icon.info));
        b.infoFlags = icon.infoFlags;
        // An empty title and text take the balloon still on screen away.
        b.close = b.title.empty() && b.text.empty();
        // A close when no balloon is shown and none is on its way is dropped, since there is
        // nothing to close.
        if (b.close && notification_ == 0 && !notifying_) return;
        Queue(b);
    }

    // One request at a time, in order: the next needs the id the last one got, to replace or
    // close it. A few wait at most; the oldest waiting one gives way.
    void Queue(const Balloon& b) {
        // At kMaxPending (8) waiting requests, a ninth drops the oldest waiting one; the request
        // in flight is not counted.
        if (pending_.size() >= kMaxPending) pending_.pop_front();
        pending_.push_back(b);
        // While a Notify call is outstanding, Notified starts the next request instead.
        if (!notifying_) Next();
    }

    // Takes the oldest request, or leaves it queued when the bus is not reached. A close is sent
    // without waiting for its reply and leaves notifying_ false, so the next Queue call takes the
    // next request at once.
    void Next() {
        if (pending_.empty() || !Connect()) return;
        const Balloon b = pending_.front();
        pending_.pop_front();
        if (b.close) {
            // With no balloon id to close there is nothing to send, so the next request goes at
            // once.
            if (notification_ == 0) return Next();
            const guint32 id = notification_;
            // Cleared before sending, so the next Notify asks for a new balloon instead of
            // replacing the closed one.
            notification_ = 0;
            g_dbus_connection_call(bus_, kNotifications, kNotificationsPath, kNotifications,
                                   "CloseNotification", g_variant_new("(u)", id), nullptr,
                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
            return;
        }
        const int kind = static_cast<int>(b.infoFlags & 0x0F);
        // The error kind maps to urgency 2, critical in the notification spec, and every other
        // kind to 1, normal.
        const guchar urgency = kind == static_cast<int>(ui::NIIF_ERROR) ? 2 : 1;
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(urgency));
        int width = 0, height = 0;
        std::vector<unsigned char> argb;
        // Without an icon of its own the balloon takes the IDR_MAINFRAME icon.
        if (IconArgb(icon_.icon ? icon_.icon : zavo_resources::IDR_MAINFRAME, width, height,
                     argb)) {
            // The image hint is RGBA.
            std::vector<unsigned char> rgba(argb.size());
            // Moves alpha from the front of each pixel to the back, e.g. FF 10 20 30 becomes 10 20
            // 30 FF; a trailing partial pixel is not copied.
            for (std::size_t i = 0; i + 3 < argb.size(); i += 4) {
                rgba[i] = argb[i + 1];
                rgba[i + 1] = argb[i + 2];
                rgba[i + 2] = argb[i + 3];
                rgba[i + 3] = argb[i];
            }
            GVariant* bytes =
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, rgba.data(), rgba.size(), 1);
            // The fields are width, height, row stride, alpha, bits per sample, channels and data;
            // rows are packed, so a 32-pixel-wide icon has stride 128.
            g_variant_builder_add(
                &hints, "{sv}", "image-data",
                g_variant_new("(iiibii@ay)", width, height, width * 4, TRUE, 8, 4, bytes));
        }
        // An empty, null-terminated list for the ^as actions argument: the balloon offers no
        // buttons.
        const char* noActions[] = {nullptr};
        // Set before the call so Queue does not start a second Notify while this one is
        // outstanding.
        notifying_ = true;
        // notification_ as replaces_id replaces a balloon still on screen, while 0 asks for a new
        // one; -1 leaves the expiry to the server.
        g_dbus_connection_call(
            bus_, kNotifications, kNotificationsPath, kNotifications, "Notify",
            g_variant_new("(susss^as@a{sv}i)", kAppName, notification_, "", b.title.c_str(),
                          b.text.c_str(), noActions, g_variant_builder_end(&hints), -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, Notified, this);
    }

    // Stores the id the server gave, so a later Notify can replace the balloon and a close can
    // remove it. A failure keeps the old id and is logged at debug level, and either way the next
    // request starts.
    static void Notified(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Tray*>(data);
        self->notifying_ = false;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
            g_variant_get(reply, "(u)", &self->notification_);
            g_variant_unref(reply);
        } else {
            Diagnose(Severity::Debug, kFile, __LINE__, "ShellNotifyIcon",
                     std::string("通知を表示できません。") + (error ? error->message : ""));
            if (error) g_error_free(error);
        }
        self->Next();
    }

    // The shared session connection; it is kept open after Hide.
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* itemInfo_ = nullptr;
    GDBusNodeInfo* menuInfo_ = nullptr;
    // Registration ids of the two objects, the owned name and the watcher watch; 0 means none.
    guint itemObject_ = 0, menuObject_ = 0, nameOwner_ = 0, watcherWatch_ = 0;
    std::string name_;
    // shown_ follows Show and Hide; acquired_ and watcherPresent_ together gate Register; warned_
    // limits the missing-watcher warning to once.
    bool shown_ = false, acquired_ = false, watcherPresent_ = false, warned_ = false;
    ui::NotifyIconData icon_;
    // The server's id for the balloon on screen; 0 when none is known.
    guint32 notification_ = 0;
    // True while a Notify call awaits its reply.
    bool notifying_ = false;
    static constexpr std::size_t kMaxPending = 8;
    std::deque<Balloon> pending_;
};

}  // namespace

// The lambda copies the icon data, so the caller's struct need not live until Apply runs on the UI
// thread.
void NotifyIcon(unsigned message, const ui::NotifyIconData& icon) {
    RunOnUiThread([message, icon] { Tray::Instance().Apply(message, icon); });
}

}  // namespace platform::desktop
