// The item's menu on the session bus: the icon's menu resource, exported with the
// com.canonical.dbusmenu protocol (version 3) for panels that draw the menu themselves. Items
// carry their command ids; a click reaches the icon's window as that command's WM_COMMAND.
#include "platform/ui/desktop_internal.h"
#include "platform/ui/desktop_menu_xml.h"
#include "platform/ui/ui.h"
#include "resources/UiTables.h"

namespace platform::desktop {
namespace {

// Serves one resource menu as a flat list. Id 0 is the root, command items use their command id,
// and separators use their place plus one. Registration lasts for the object's lifetime; the
// destructor unregisters it.
class MenuObject : public ItemMenu {
public:
    MenuObject(GDBusConnection* bus, unsigned window, unsigned menuId)
        : bus_(bus), window_(window), menu_(zavo_resources::FindMenu(menuId)) {}
    ~MenuObject() override {
        if (object_) g_dbus_connection_unregister_object(bus_, object_);
        if (info_) g_dbus_node_info_unref(info_);
    }

    // Returns false when the XML does not parse or registration gives 0. The destructor still
    // frees whatever was made.
    bool Export(const char* path) {
        info_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
        if (!info_) return false;
        static const GDBusInterfaceVTable table = {Call, Property, nullptr, {}};
        object_ = g_dbus_connection_register_object(bus_, path, info_->interfaces[0], &table, this,
                                                    nullptr, nullptr);
        return object_ != 0;
    }

private:
    static void Call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                     gpointer self) {
        CallFromTable(*static_cast<MenuObject*>(self), kMethods, method, args, invocation);
    }
    static GVariant* Property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* name, GError** error, gpointer self) {
        return PropertyFromTable(*static_cast<const MenuObject*>(self), kProperties, name, error);
    }

    // ---- the items ----

    // Separators have small ids of their own (their place), never a command's.
    static int ItemId(const zavo_resources::MenuItem& item, std::size_t index) {
        // For example, a separator at index 2 gets id 3.
        return item.id != 0 ? static_cast<int>(item.id) : static_cast<int>(index + 1);
    }

    const zavo_resources::MenuItem* Item(int id) const {
        // Linear search that returns the first item whose id matches.
        for (std::size_t i = 0; menu_ && i < menu_->count; ++i)
            if (ItemId(menu_->items[i], i) == id) return &menu_->items[i];
        return nullptr;
    }

    // Id 0 is always the root, even without a menu.
    bool Known(int id) const { return id == 0 || Item(id); }

    // The root says it has a submenu, separators get only a type, and command items get a
    // toolkit-form label, enabled and visible. An unknown id gives an empty dictionary.
    GVariant* ItemProperties(int id) const {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        if (id == 0) {
            g_variant_builder_add(&props, "{sv}", "children-display",
                                  g_variant_new_string("submenu"));
        } else if (const zavo_resources::MenuItem* item = Item(id); item && item->id == 0) {
            g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
        } else if (item) {
            g_variant_builder_add(&props, "{sv}", "label",
                                  g_variant_new_string(MnemonicText(item->text).c_str()));
            g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
            g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
        }
        return g_variant_builder_end(&props);
    }

    // Only the root has children. Depth 0 asks for none; any other depth, -1 included, lists every
    // item with depth 0. Each child is wrapped as a variant.
    GVariant* Layout(int id, int depth) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (id == 0 && depth != 0 && menu_) {
            for (std::size_t i = 0; i < menu_->count; ++i)
                g_variant_builder_add(&children, "v", Layout(ItemId(menu_->items[i], i), 0));
        }
        return g_variant_new("(i@a{sv}@av)", id, ItemProperties(id),
                             g_variant_builder_end(&children));
    }

    // A click runs the item's command, unless that command waits already or its window or
    // question is still open: then that one comes to the front, and nothing piles up.
    void Clicked(int id) {
        const zavo_resources::MenuItem* item = Item(id);
        // Clicks on separators or unknown ids do nothing.
        if (!item || item->id == 0) return;
        // wParam carries the command id, as WM_COMMAND from a menu does.
        const ui::Message command{window_, ui::WM_COMMAND, static_cast<std::uintptr_t>(id), 0};
        // A posted command is journaled. One still being handled brings its window to the front.
        // Any other result is dropped.
        switch (ui::OfferWindowMessages(window_, {command})) {
        case ui::MessageQueue::Offer::Posted:
            AppendJournal({"dbusmenu", "clicked", std::to_string(id)});
            break;
        case ui::MessageQueue::Offer::Handling: PresentOpenedBy(command); break;
        default: break;
        }
    }

    static GVariant* NoIds() { return g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0); }

    // ---- methods ----

    void GetLayout(GVariant* args, GDBusMethodInvocation* invocation) {
        // The property-name filter is read and ignored. The revision is always 1.
        gint32 parent = 0, depth = 0;
        g_variant_get(args, "(ii@as)", &parent, &depth, nullptr);
        // Any id that Known rejects is refused with InvalidArgs.
        if (!Known(parent)) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such menu item");
            return;
        }
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", 1u, Layout(parent, depth)));
    }

    // Ids that Known rejects are left out of the reply. The property-name filter is ignored.
    void GetGroupProperties(GVariant* args, GDBusMethodInvocation* invocation) {
        GVariantIter* ids = nullptr;
        g_variant_get(args, "(ai@as)", &ids, nullptr);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        gint32 id = 0;
        while (g_variant_iter_next(ids, "i", &id))
            if (Known(id)) g_variant_builder_add(&out, "(i@a{sv})", id, ItemProperties(id));
        g_variant_iter_free(ids);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    }

    void GetProperty(GVariant* args, GDBusMethodInvocation* invocation) {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(args, "(i&s)", &id, &name);
        // Sinking gives this code the only reference, so the unref frees the dictionary.
        GVariant* props = g_variant_ref_sink(ItemProperties(id));
        // The lookup returns its own reference, which is released after being wrapped in the
        // reply.
        GVariant* value = g_variant_lookup_value(props, name, nullptr);
        g_variant_unref(props);
        if (!value) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
    }

    // Only "clicked" does anything. The event data and timestamp are ignored, and the reply is
    // empty even for unknown ids.
    void Event(GVariant* args, GDBusMethodInvocation* invocation) {
        gint32 id = 0;
        const gchar* event = nullptr;
        g_variant_get(args, "(i&svu)", &id, &event, nullptr, nullptr);
        if (std::strcmp(event, "clicked") == 0) Clicked(id);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void EventGroup(GVariant* args, GDBusMethodInvocation* invocation) {
        GVariantIter* events = nullptr;
        g_variant_get(args, "(a(isvu))", &events);
        gint32 id = 0;
        const gchar* event = nullptr;
        GVariant* value = nullptr;
        guint32 time = 0;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, &value, &time)) {
            if (std::strcmp(event, "clicked") == 0) Clicked(id);
            // Each unpacked "v" is a new reference that must be released.
            g_variant_unref(value);
        }
        g_variant_iter_free(events);
        // An empty list of ids that had errors.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", NoIds()));
    }

    void AboutToShow(GVariant*, GDBusMethodInvocation* invocation) {
        // False tells the panel that no layout change is pending.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    }

    void AboutToShowGroup(GVariant*, GDBusMethodInvocation* invocation) {
        // No ids need updating, and none are in error.
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@ai@ai)", NoIds(), NoIds()));
    }

    // ---- properties ----

    GVariant* Version() const { return g_variant_new_uint32(3); }
    GVariant* TextDirection() const { return g_variant_new_string("ltr"); }
    GVariant* Status() const { return g_variant_new_string("normal"); }
    GVariant* IconThemePath() const { return g_variant_new_strv(nullptr, 0); }

    static constexpr DBusMethod<MenuObject> kMethods[] = {
        {"AboutToShow", &MenuObject::AboutToShow},
        {"AboutToShowGroup", &MenuObject::AboutToShowGroup},
        {"Event", &MenuObject::Event},
        {"EventGroup", &MenuObject::EventGroup},
        {"GetGroupProperties", &MenuObject::GetGroupProperties},
        {"GetLayout", &MenuObject::GetLayout},
        {"GetProperty", &MenuObject::GetProperty},
    };
    static constexpr DBusProperty<MenuObject> kProperties[] = {
        {"IconThemePath", &MenuObject::IconThemePath},
        {"Status", &MenuObject::Status},
        {"TextDirection", &MenuObject::TextDirection},
        {"Version", &MenuObject::Version},
    };

    // Not owned; ExportMenu's caller keeps the connection.
    GDBusConnection* bus_;
    unsigned window_;
    const zavo_resources::Menu* menu_;
    GDBusNodeInfo* info_ = nullptr;
    guint object_ = 0;
};

}  // namespace

// Returns null when the export fails; the unique_ptr then destroys the half-made object.
std::unique_ptr<ItemMenu> ExportMenu(GDBusConnection* bus, const char* path, unsigned window,
                                     unsigned menuId) {
    auto menu = std::make_unique<MenuObject>(bus, window, menuId);
    if (!menu->Export(path)) return nullptr;
    return menu;
}

}  // namespace platform::desktop
