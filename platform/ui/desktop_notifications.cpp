// The icon's balloons as desktop notifications (org.freedesktop.Notifications). A balloon is
// transient, as the system's own balloons are: normal urgency (low for a balloon without a kind),
// the server's own time on screen, and its kind shown by the icon of that kind. One request at a
// time, in order: the next needs the id the last one got, to replace or close it. All of it runs
// on the UI thread.
#include <deque>
#include <string>

#include "platform/system/diagnostics.h"
#include "platform/system/text.h"
#include "platform/ui/desktop_internal.h"
#include "platform/ui/notifyicon.h"

namespace platform::desktop {
namespace {

constexpr const char* kFile = "desktop_notifications.cpp";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The program's name in its notifications.
constexpr const char* kAppName = "ZAVO3.1";
// The server decides how long a notification stays (-1); never 0, which keeps it for good.
constexpr gint32 kServerTimeout = -1;
constexpr guchar kUrgencyLow = 0;
constexpr guchar kUrgencyNormal = 1;
constexpr std::size_t kMaxWaiting = 8;

// What a balloon asks of the notification server.
struct Balloon {
    bool close = false;
    std::string title, text;
    unsigned kind = ui::NIIF_NONE;  // NIIF_INFO, NIIF_WARNING, NIIF_ERROR or none
};

// The icon that shows the kind.
const char* KindIcon(unsigned kind) {
    switch (kind) {
    case ui::NIIF_INFO: return "dialog-information";
    case ui::NIIF_WARNING: return "dialog-warning";
    case ui::NIIF_ERROR: return "dialog-error";
    default: return "";
    }
}

class Notifications {
public:
    static Notifications& Instance() {
        static Notifications* n = new Notifications;  // kept: a reply may come while it ends
        return *n;
    }

    void Show(const ui::NotifyIconData& icon) {
        Balloon b;
        b.title = Utf16ToUtf8(std::u16string_view(icon.infoTitle));
        b.text = Utf16ToUtf8(std::u16string_view(icon.info));
        b.kind = icon.infoFlags & 0x0F;
        // An empty title and text take the balloon still on screen away.
        b.close = b.title.empty() && b.text.empty();
        if (b.close && !Shown()) return;
        Queue(b);
    }

    void Close() {
        if (Shown()) Queue({true, {}, {}, ui::NIIF_NONE});
    }

private:
    bool Shown() const { return shown_ != 0 || asking_; }

    // A few wait at most; the oldest waiting one gives way.
    void Queue(const Balloon& b) {
        if (waiting_.size() >= kMaxWaiting) waiting_.pop_front();
        waiting_.push_back(b);
        if (!asking_) Next();
    }

    void Next() {
        GDBusConnection* bus = SessionBus();
        if (waiting_.empty() || !bus) return;
        const Balloon b = waiting_.front();
        waiting_.pop_front();
        if (b.close) {
            if (shown_ == 0) return Next();
            const guint32 id = shown_;
            shown_ = 0;
            g_dbus_connection_call(bus, kService, kPath, kService, "CloseNotification",
                                   g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs,
                                   nullptr, nullptr, nullptr);
            return Next();
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(
            &hints, "{sv}", "urgency",
            g_variant_new_byte(b.kind == ui::NIIF_NONE ? kUrgencyLow : kUrgencyNormal));
        const char* noActions[] = {nullptr};
        asking_ = true;
        g_dbus_connection_call(
            bus, kService, kPath, kService, "Notify",
            g_variant_new("(susss^as@a{sv}i)", kAppName, shown_, KindIcon(b.kind), b.title.c_str(),
                          b.text.c_str(), noActions, g_variant_builder_end(&hints), kServerTimeout),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, Notified, this);
    }

    static void Notified(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Notifications*>(data);
        self->asking_ = false;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
            g_variant_get(reply, "(u)", &self->shown_);
            g_variant_unref(reply);
            self->warned_ = false;
        } else if (!self->warned_) {
            // Said once until a balloon is shown again: every balloon meanwhile is lost.
            self->warned_ = true;
            ZAVO_DESKTOP_DIAGNOSE(
                Severity::Warn,
                std::string("通知サービス(org.freedesktop.Notifications)がありません。"
                            "通知は表示されません。") +
                    (error ? error->message : ""));
        }
        if (error) g_error_free(error);
        self->Next();
    }

    std::deque<Balloon> waiting_;
    guint32 shown_ = 0;  // the server's id of the balloon on screen
    bool asking_ = false;
    bool warned_ = false;
};

}  // namespace

void ShowBalloon(const ui::NotifyIconData& icon) { Notifications::Instance().Show(icon); }

void CloseBalloon() { Notifications::Instance().Close(); }

}  // namespace platform::desktop
