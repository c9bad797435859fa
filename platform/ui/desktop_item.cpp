// The notification icon on the session bus: a StatusNotifierItem (the kde/freedesktop item
// protocol) under a name of its own, registered with org.kde.StatusNotifierWatcher whenever a
// watcher is there, with its menu (desktop_menu.cpp) and its balloons
// (desktop_notifications.cpp). All of it runs on the UI thread.
#include <unistd.h>

#include <string>

#include "platform/system/diagnostics.h"
#include "platform/system/icon.h"
#include "platform/system/text.h"
#include "platform/ui/desktop_internal.h"
#include "platform/ui/desktop_item_xml.h"
#include "platform/ui/notifyicon.h"

namespace platform::desktop {
namespace {

// Source-file name that ZAVO_DESKTOP_DIAGNOSE writes into each log line from this file.
constexpr const char* kFile = "desktop_item.cpp";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The item's own name.
constexpr const char* kItemId = "ZAVO3.1";

// Holds the last icon record from NIM_ADD or NIM_MODIFY, plus the bus objects that show it.
// wanted_ says whether the icon should exist; shown_ says whether the object, menu, name and watch
// are in place. Show and Hide are the only moves between those two states.
class Item {
public:
    // Every callback that Show registers gets this object's address as its user data, so the
    // object must outlive them all.
    static Item& Instance() {
        static Item* item = new Item;  // kept: the bus may still call while the process ends
        return *item;
    }

    // NIM_ADD replaces the record whatever came before. NIM_MODIFY and NIM_DELETE act only while
    // the icon is wanted, and only for the same window and id. Example: a delete for id 2 while id
    // 1 was added is ignored.
    void Apply(unsigned message, const ui::NotifyIconData& icon) {
        switch (message) {
        case ui::NIM_ADD:
            icon_ = icon;
            wanted_ = true;
            // Show returns early when the bus or introspection is missing. wanted_ stays true, so
            // ShowIfWanted can try again later.
            Show();
            // On add, a balloon needs NIF_INFO and non-empty text. On modify, NIF_INFO alone
            // passes, so an empty text also reaches ShowBalloon.
            if ((icon.flags & ui::NIF_INFO) && icon.info[0]) ShowBalloon(icon);
            break;
        case ui::NIM_MODIFY:
            if (!wanted_ || icon.window != icon_.window || icon.id != icon_.id) return;
            icon_ = icon;
            // Not shown yet: a late bus shows it with these values.
            if (!shown_) return;
            // Panels re-read Title and ToolTip on these signals, and those getters read the icon_
            // that was just replaced.
            Emit("NewTitle");
            Emit("NewToolTip");
            if (icon.flags & ui::NIF_INFO) ShowBalloon(icon);
            break;
        case ui::NIM_DELETE:
            if (!wanted_ || icon.window != icon_.window || icon.id != icon_.id) return;
            wanted_ = false;
            // An icon never shown has nothing to take down. Clearing wanted_ stops a late bus from
            // showing it.
            if (shown_) Hide();
            break;
        default: break;
        }
    }

    // The bus has answered: an icon that could not be shown while it was silent is shown now.
    void ShowIfWanted() {
        // Show returns at once when the icon is already shown, so repeated calls are harmless.
        if (wanted_) Show();
    }

private:
    // The steps run in order: register the object, export the menu, own a name, then watch for the
    // watcher. Register needs both NameAcquired and WatcherAppeared, in either order. A missing
    // bus or bad XML returns before shown_ is set, so a later call retries.
    void Show() {
        if (shown_) return;
        bus_ = SessionBus();
        if (!bus_) return;
        // Parsed once and kept across Hide and Show.
        if (!info_) info_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
        if (!info_) return;
        static const GDBusInterfaceVTable table = {Call, Property, nullptr, {}};
        // The registration passes this object as user data, and Call and Property receive it.
        object_ = g_dbus_connection_register_object(bus_, kItemPath, info_->interfaces[0], &table,
                                                    this, nullptr, nullptr);
        // menu_ is null when the export fails. The rest of the item is still set up.
        menu_ = ExportMenu(bus_, kMenuPath, icon_.window, icon_.icon);
        // For example, pid 4242 and icon id 1 give "org.kde.StatusNotifierItem-4242-1".
        name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                std::to_string(icon_.id);
        nameOwner_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                  NameAcquired, nullptr, this, nullptr);
        // A missing watcher is logged once per Show.
        warned_ = false;
        // GLib calls WatcherAppeared or WatcherVanished once the name's first state is known.
        // WatcherAppeared runs again whenever a watcher comes back.
        watcherWatch_ =
            g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           WatcherAppeared, WatcherVanished, this, nullptr);
        shown_ = true;
    }

    // Hide undoes Show: it closes the balloon, stops the watch, unregisters the object, drops the
    // menu export, then releases the name and flushes. It resets the ids and flags so the next
    // Show starts from scratch. bus_ and info_ are kept.
    void Hide() {
        // A balloon goes with its icon.
        CloseBalloon();
        if (watcherWatch_) g_bus_unwatch_name(watcherWatch_);
        if (object_) g_dbus_connection_unregister_object(bus_, object_);
        menu_.reset();
        // Out before the process may end: the panel drops the item at once.
        ReleaseAndFlush(bus_, nameOwner_);
        watcherWatch_ = nameOwner_ = object_ = 0;
        shown_ = acquired_ = watcherPresent_ = false;
    }

    // Both callbacks call this, so whichever arrives second sends the registration. A watcher that
    // restarts gets the item registered again.
    void Register() {
        if (!acquired_ || !watcherPresent_) return;
        g_dbus_connection_call(bus_, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               kBusTimeoutMs, nullptr, Registered, this);
    }

    // No user data is used. Success logs at debug level; failure logs a warning with GLib's error
    // text, when there is one.
    static void Registered(GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
            g_variant_unref(reply);
            ZAVO_DESKTOP_DIAGNOSE(Severity::Debug, "通知領域にアイコンを登録しました。");
            return;
        }
        ZAVO_DESKTOP_DIAGNOSE(Severity::Warn, std::string("通知領域にアイコンを登録できません。") +
                                                  (error ? error->message : ""));
        if (error) g_error_free(error);
    }

    static void NameAcquired(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Item*>(data);
        self->acquired_ = true;
        self->Register();
    }
    static void WatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Item*>(data);
        self->watcherPresent_ = true;
        self->warned_ = false;
        self->Register();
    }
    static void WatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Item*>(data);
        self->watcherPresent_ = false;
        // Only the first vanish since the last appearance or Show is logged.
        if (self->warned_) return;
        self->warned_ = true;
        ZAVO_DESKTOP_DIAGNOSE(
            Severity::Warn,
            "通知領域(StatusNotifierWatcher)がありません。現れたらアイコンを登録します。");
    }

    // A null destination broadcasts the signal. Without a bus this does nothing.
    void Emit(const char* signal) {
        if (bus_)
            g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, nullptr,
                                          nullptr);
    }

    static void Call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                     gpointer self) {
        // Names missing from kMethods are answered with UnknownMethod by CallFromTable.
        CallFromTable(*static_cast<Item*>(self), kMethods, method, args, invocation);
    }
    static GVariant* Property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* name, GError** error, gpointer self) {
        return PropertyFromTable(*static_cast<const Item*>(self), kProperties, name, error);
    }

    // ---- methods: a host that opens no menu of its own passes the press on, as a click on the
    // icon; a press while the one before is still handled (its menu open) is not posted again.

    void Press(unsigned down, unsigned up) {
        // Only records that asked for callback messages with a non-zero message get them. Down and
        // up are offered as two messages: wParam is the icon id, lParam is the mouse message.
        if (!(icon_.flags & ui::NIF_MESSAGE) || icon_.callbackMessage == 0) return;
        ui::OfferWindowMessages(
            icon_.window, {{0, icon_.callbackMessage, icon_.id, static_cast<std::intptr_t>(down)},
                           {0, icon_.callbackMessage, icon_.id, static_cast<std::intptr_t>(up)}});
    }
    void Activate(GVariant*, GDBusMethodInvocation* invocation) {
        Press(ui::WM_LBUTTONDOWN, ui::WM_LBUTTONUP);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    void ContextMenu(GVariant*, GDBusMethodInvocation* invocation) {
        Press(ui::WM_RBUTTONDOWN, ui::WM_RBUTTONUP);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    void Ignore(GVariant*, GDBusMethodInvocation* invocation) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // ---- properties ----

    std::string Tip() const { return Utf16ToUtf8(std::u16string_view(icon_.tip)); }

    // The icon in every size of its resource (16 to 48 pixels), ARGB in network byte order.
    GVariant* Pixmaps() const {
        // Builds one (width, height, bytes) entry per image LoadIconImages returns for the
        // record's icon.
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        for (const IconImage& image : LoadIconImages(icon_.icon)) {
            std::vector<unsigned char> argb(image.rgba.size());
            // The loop covers whole pixels only. Example: RGBA bytes 10,20,30,255 become ARGB
            // bytes 255,10,20,30.
            for (std::size_t i = 0; i + 3 < argb.size(); i += 4) {
                argb[i] = image.rgba[i + 3];
                argb[i + 1] = image.rgba[i];
                argb[i + 2] = image.rgba[i + 1];
                argb[i + 3] = image.rgba[i + 2];
            }
            GVariant* bytes =
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
            // "@ay" consumes the new byte array into the list.
            g_variant_builder_add(&list, "(ii@ay)", image.width, image.height, bytes);
        }
        return g_variant_builder_end(&list);
    }

    GVariant* Category() const { return g_variant_new_string("ApplicationStatus"); }
    GVariant* Id() const { return g_variant_new_string(kItemId); }
    GVariant* Title() const { return g_variant_new_string(Tip().c_str()); }
    GVariant* Status() const { return g_variant_new_string("Active"); }
    // 0 names no window.
    GVariant* WindowId() const { return g_variant_new_int32(0); }
    GVariant* NoName() const { return g_variant_new_string(""); }
    GVariant* IconPixmap() const { return Pixmaps(); }
    GVariant* NoPixmaps() const {
        return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }
    // The icon comes as pixmaps: no theme folder of its own.
    GVariant* IconThemePath() const { return g_variant_new_string(""); }
    GVariant* ToolTip() const {
        // The fields are an empty icon name, the icon pixmaps, the tip as title, and an empty body
        // text.
        return g_variant_new("(s@a(iiay)ss)", "", Pixmaps(), Tip().c_str(), "");
    }
    // Either button opens the menu, as the menu's own press does.
    GVariant* ItemIsMenu() const { return g_variant_new_boolean(TRUE); }
    GVariant* Menu() const { return g_variant_new_object_path(kMenuPath); }

    // Scroll and SecondaryActivate are answered successfully but do nothing.
    static constexpr DBusMethod<Item> kMethods[] = {
        {"Activate", &Item::Activate},
        {"ContextMenu", &Item::ContextMenu},
        {"Scroll", &Item::Ignore},
        {"SecondaryActivate", &Item::Ignore},
    };
    // One entry for each property in kItemXml. The lookup is linear, so order does not matter.
    static constexpr DBusProperty<Item> kProperties[] = {
        {"AttentionIconName", &Item::NoName},
        {"AttentionIconPixmap", &Item::NoPixmaps},
        {"AttentionMovieName", &Item::NoName},
        {"Category", &Item::Category},
        {"IconName", &Item::NoName},
        {"IconPixmap", &Item::IconPixmap},
        {"IconThemePath", &Item::IconThemePath},
        {"Id", &Item::Id},
        {"ItemIsMenu", &Item::ItemIsMenu},
        {"Menu", &Item::Menu},
        {"OverlayIconName", &Item::NoName},
        {"OverlayIconPixmap", &Item::NoPixmaps},
        {"Status", &Item::Status},
        {"Title", &Item::Title},
        {"ToolTip", &Item::ToolTip},
        {"WindowId", &Item::WindowId},
    };

    // Set by Show and kept after Hide.
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    // 0 means none. Hide resets all three.
    guint object_ = 0, nameOwner_ = 0, watcherWatch_ = 0;
    std::unique_ptr<ItemMenu> menu_;
    std::string name_;
    bool wanted_ = false;  // added and not deleted, whether the bus let it show or not
    bool shown_ = false, acquired_ = false, watcherPresent_ = false, warned_ = false;
    // Copied whole on add and modify; properties and Press read it.
    ui::NotifyIconData icon_;
};

}  // namespace

// Entry point for NIM_ADD, NIM_MODIFY and NIM_DELETE; other messages are ignored.
void ApplyNotifyIcon(unsigned message, const ui::NotifyIconData& icon) {
    Item::Instance().Apply(message, icon);
}

// Called when the session bus answers after an earlier failure.
void ShowWantedNotifyIcon() { Item::Instance().ShowIfWanted(); }

}  // namespace platform::desktop
