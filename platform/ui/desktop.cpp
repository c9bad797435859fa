// The desktop form's start, its wait in the toolkit's loop, message boxes, pop-up menus and the
// open windows on the UI thread.
#include "platform/ui/desktop.h"

#include <glib-unix.h>
#include <langinfo.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files/settings.h"
#include "platform/process/fault.h"
#include "platform/system/clock.h"
#include "platform/system/diagnostics.h"
#include "platform/system/icon.h"
#include "platform/thread_annotations.h"
#include "platform/ui/desktop_internal.h"
#include "platform/ui/notifyicon.h"
#include "platform/ui/pump.h"
#include "platform/ui/ui_backend.h"
#include "resources/UiTables.h"

namespace platform::desktop {
namespace {

constexpr const char* kFile = "desktop.cpp";

struct WindowEntry {
    GtkWindow* window;
    unsigned dialogId;
    ui::Message opener;
};

// A bus call that can block (the connection's handshake, a flush), on a thread of its own so
// that the UI thread waits for it only so long. One that the UI thread gave up on ends by itself:
// what it shares with the UI thread lives as long as either of them needs it.
struct BusCall {
    TimedCondition lock;
    bool ended GUARDED_BY(lock) = false;
    GDBusConnection* bus GUARDED_BY(lock) = nullptr;  // what a connection gave, until taken
    std::string error GUARDED_BY(lock);
};

// Starts `call` (its result goes into the BusCall); null when no thread can be started.
std::shared_ptr<BusCall> StartBusCall(std::function<void(BusCall&)> call) {
    auto shared = std::make_shared<BusCall>();
    try {
        StartPlatformThread("zavo-bus", [shared, call = std::move(call)] {
            call(*shared);
            TimedLock lock(shared->lock);
            shared->ended = true;
            shared->lock.NotifyAll();
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return shared;
}

// Waits for the call at most kBusTimeoutMs from now: whether it has ended.
bool WaitBusCall(BusCall& call) REQUIRES(call.lock) {
    return call.lock.WaitUntil(SteadyNowMs() + kBusTimeoutMs,
                               [&]() REQUIRES(call.lock) { return call.ended; });
}

// The desktop form of the process. Kept: other threads may still ask while the process ends.
struct Desktop {
    // The UI thread, and its queue once the form has started (the thread is set before).
    std::thread::id uiThread;
    std::atomic<ui::MessageQueue*> uiQueue{nullptr};
    // Below: UI thread only.
    std::vector<WindowEntry> windows;  // the open windows, newest last
    GDBusConnection* bus = nullptr;    // the session bus, once connected
    std::shared_ptr<BusCall> connecting;  // a connection not yet answered
    bool busWarned = false;
};
Desktop& DesktopState() {
    static auto* desktop = new Desktop;
    return *desktop;
}
std::vector<WindowEntry>& OpenWindows() { return DesktopState().windows; }

bool HasVariable(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

const char* ButtonLabel(int id) {
    switch (id) {
    case IDOK: return "_OK";
    case IDCANCEL: return "_Cancel";
    case IDABORT: return "_Abort";
    case IDRETRY: return "_Retry";
    case IDIGNORE: return "_Ignore";
    case IDYES: return "_Yes";
    case IDNO: return "_No";
    case IDTRYAGAIN: return "_Try Again";
    case IDCONTINUE: return "_Continue";
    default: return "_OK";
    }
}

const char* IconName(unsigned flags) {
    switch (flags & 0xF0) {
    case MB_ICONERROR: return "dialog-error";
    case MB_ICONQUESTION: return "dialog-question";
    case MB_ICONWARNING: return "dialog-warning";
    case MB_ICONINFORMATION: return "dialog-information";
    default: return nullptr;
    }
}

// Who ended a wait that nobody answered.
AnswerSource Unanswered() { return QuestionsEnded() ? AnswerSource::Ended : AnswerSource::Closed; }

struct BoxState {
    int response = 0;
    bool answered = false;
};

// The box on the UI thread. Enter chooses the default button; Escape and the close box the escape
// button.
ui::BoxReply AskHere(const ui::BoxQuestion& q) {
    BoxState state;  // before the box: its handlers write here until the box is gone
    HeldWidget box(gtk_dialog_new());
    GtkWindow* window = box.window();
    const std::string title(q.caption);
    gtk_window_set_title(window, title.c_str());
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_modal(window, TRUE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (GtkWindow* owner = TopWindow()) gtk_window_set_transient_for(window, owner);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    gtk_container_set_border_width(GTK_CONTAINER(row), 16);
    if (const char* icon = IconName(q.flags)) {
        GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
        gtk_widget_set_valign(image, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    }
    const std::string body(q.text);
    GtkWidget* label = gtk_label_new(body.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
    GtkDialog* dialog = GTK_DIALOG(box.get());
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(dialog)), row, TRUE, TRUE, 0);
    GtkWidget* focus = nullptr;
    for (std::size_t i = 0; i < q.buttons.size(); ++i) {
        const int id = q.buttons[i].id;
        GtkWidget* b = gtk_dialog_add_button(dialog, g_dgettext("gtk30", ButtonLabel(id)), id);
        if (i == q.defaultButton) focus = b;
    }
    gtk_dialog_set_default_response(dialog, q.buttons[q.defaultButton].id);
    g_signal_connect(box.get(), "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer s) {
                         auto* st = static_cast<BoxState*>(s);
                         st->response = response;
                         st->answered = true;
                     }),
                     &state);
    // Escape and the close box have answered (the dialog's own handler ran first); the window
    // stays until the box is done with it.
    g_signal_connect(box.get(), "delete-event", G_CALLBACK(gtk_true), nullptr);
    gtk_widget_show_all(box.get());
    if (focus) gtk_widget_grab_focus(focus);
    const OpenWindow open(window, 0);

    ui::PumpRules rules;
    rules.done = [&] {
        return state.answered || QuestionsEnded() || CloseRequestCount() != q.closes;
    };
    rules.endOnCloseRequest = true;
    ui::Pump(rules);
    if (!state.answered) return {q.unanswered, Unanswered()};
    for (std::size_t i = 0; i < q.buttons.size(); ++i)
        if (q.buttons[i].id == state.response) return {i, AnswerSource::Desktop};
    return {q.escapeButton, AnswerSource::Desktop};  // Escape or the close box
}

// A box asked on another thread: the UI thread shows it, this thread waits in its own loop for
// the answer.
ui::BoxReply AskFromAnotherThread(const ui::BoxQuestion& question) {
    struct Shared {
        std::string text, caption;
        ui::BoxQuestion question;
        Mutex lock;
        bool done GUARDED_BY(lock) = false;
        ui::BoxReply reply GUARDED_BY(lock);
    };
    auto shared = std::make_shared<Shared>();
    shared->text = std::string(question.text);
    shared->caption = std::string(question.caption);
    shared->question = question;
    shared->question.text = shared->text;
    shared->question.caption = shared->caption;
    ui::MessageQueue* asking = &ui::CurrentQueue();  // never freed
    const bool posted = RunOnUiThread([shared, asking] {
        const ui::BoxReply reply = AskHere(shared->question);
        MutexLock lock(shared->lock);
        shared->reply = reply;
        shared->done = true;
        asking->Wake();
    });
    if (!posted) return {question.unanswered, AnswerSource::Unshown};
    auto done = [&] {
        MutexLock lock(shared->lock);
        return shared->done;
    };
    ui::PumpRules rules;
    rules.done = [&] {
        return done() || QuestionsEnded() || CloseRequestCount() != question.closes;
    };
    ui::Pump(rules);
    {
        MutexLock lock(shared->lock);
        if (shared->done) return shared->reply;
    }
    return {question.unanswered, Unanswered()};
}

// The menu opens from a D-Bus call, not from a click that GTK saw: without an event to start from
// it would stay hidden. A press of the pointer at its place on the root window stands in for it.
void PopUpAtPointer(GtkMenu* menu) {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) {
        gtk_menu_popup_at_pointer(menu, nullptr);
        return;
    }
    GdkScreen* screen = nullptr;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    GdkWindow* root = gdk_screen_get_root_window(screen ? screen : gdk_screen_get_default());
    GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
    press->button.window = GDK_WINDOW(g_object_ref(root));
    press->button.time = GDK_CURRENT_TIME;
    press->button.button = 1;
    press->button.x = press->button.x_root = x;
    press->button.y = press->button.y_root = y;
    gdk_event_set_device(press, pointer);
    const GdkRectangle at = {x, y, 1, 1};
    gtk_menu_popup_at_rect(menu, root, &at, GDK_GRAVITY_SOUTH_EAST, GDK_GRAVITY_NORTH_WEST, press);
    gdk_event_free(press);
}

int PopupHere(unsigned menuId) {
    const zavo_resources::Menu* menu = zavo_resources::FindMenu(menuId);
    if (!menu) return 0;
    int chosen = 0;  // before the menu: its handlers write here until the menu is gone
    bool closed = false;
    HeldWidget popup(gtk_menu_new());
    for (std::size_t i = 0; i < menu->count; ++i) {
        const zavo_resources::MenuItem& item = menu->items[i];
        GtkWidget* entry = item.id == 0
                               ? gtk_separator_menu_item_new()
                               : gtk_menu_item_new_with_mnemonic(MnemonicText(item.text).c_str());
        if (item.id != 0) {
            g_object_set_data(G_OBJECT(entry), "zavo-id", GUINT_TO_POINTER(item.id));
            g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                                 *static_cast<int*>(data) = static_cast<int>(GPOINTER_TO_UINT(
                                     g_object_get_data(G_OBJECT(self), "zavo-id")));
                             }),
                             &chosen);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(popup.get()), entry);
    }
    g_signal_connect(popup.get(), "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                         *static_cast<bool*>(data) = true;
                     }),
                     &closed);
    gtk_widget_show_all(popup.get());
    PopUpAtPointer(GTK_MENU(popup.get()));
    // A menu that could not take the pointer (no grab) is never shown and chooses nothing.
    if (!gtk_widget_get_visible(popup.get())) return 0;
    ui::PumpRules rules;
    rules.done = [&] { return closed; };
    rules.endOnCloseRequest = true;
    if (ui::Pump(rules).why != ui::PumpEnd::Done) {
        gtk_menu_popdown(GTK_MENU(popup.get()));
        return 0;
    }
    // "activate" of the item comes after "deactivate" of the menu.
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    return chosen;
}

class DesktopForm : public ui::Backend {
public:
    void Wait(ui::MessageQueue& queue, std::span<const int> fds) override {
        if (!OnUiThread()) return ui::HeadlessBackend().Wait(queue, fds);
        // The queue wakes the toolkit's loop by its own source (Start); the descriptors of this
        // wait by sources of their own, for this turn.
        std::vector<guint> sources;
        for (int fd : fds)
            sources.push_back(g_unix_fd_add(
                fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                +[](gint, GIOCondition, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                nullptr));
        g_main_context_iteration(nullptr, TRUE);
        for (guint id : sources) g_source_remove(id);
    }
    ui::BoxReply AskBox(const ui::BoxQuestion& question) override {
        return OnUiThread() ? AskHere(question) : AskFromAnotherThread(question);
    }
    std::unique_ptr<ui::DialogView> OpenDialog(ui::Dialog& dialog) override {
        // A dialog of another thread is shown as the headless form shows it.
        if (!OnUiThread()) return ui::HeadlessBackend().OpenDialog(dialog);
        return OpenDialogWindow(dialog);
    }
    int PopupMenu(unsigned menuId, AnswerSource& source) override {
        if (!OnUiThread()) return ui::HeadlessBackend().PopupMenu(menuId, source);
        const int chosen = PopupHere(menuId);
        source = chosen ? AnswerSource::Desktop : AnswerSource::Default;
        return chosen;
    }
    void Present(unsigned windowId) override {
        if (!OnUiThread()) return;
        if (GtkWindow* w = WindowOfDialog(windowId)) gtk_window_present(w);
    }
    void NotifyIcon(unsigned message, const ui::NotifyIconData& icon) override {
        RunOnUiThread([message, icon] { ApplyNotifyIcon(message, icon); });
    }
};

}  // namespace

bool OnUiThread() {
    const Desktop& desktop = DesktopState();
    return desktop.uiQueue.load() && std::this_thread::get_id() == desktop.uiThread;
}

bool RunOnUiThread(std::function<void()> task) {
    ui::MessageQueue* queue = DesktopState().uiQueue.load();
    if (!queue) return false;
    if (OnUiThread()) {
        task();
        return true;
    }
    queue->PostTask(std::move(task));
    return true;
}

OpenWindow::OpenWindow(GtkWindow* window, unsigned dialogId) : window_(window) {
    OpenWindows().push_back({window, dialogId, ui::CurrentQueue().InnermostHandled()});
}

OpenWindow::~OpenWindow() {
    auto& all = OpenWindows();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (it->window == window_) {
            all.erase(std::next(it).base());
            return;
        }
    }
}

GtkWindow* TopWindow() { return OpenWindows().empty() ? nullptr : OpenWindows().back().window; }

GtkWindow* WindowOfDialog(unsigned dialogId) {
    for (const WindowEntry& e : OpenWindows())
        if (dialogId != 0 && e.dialogId == dialogId) return e.window;
    return nullptr;
}

bool PresentOpenedBy(const ui::Message& opener) {
    const auto& all = OpenWindows();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        const ui::Message& m = it->opener;
        if (m.window == opener.window && m.message == opener.message && m.wParam == opener.wParam) {
            gtk_window_present(it->window);
            return true;
        }
    }
    return false;
}

GdkPixbuf* IconPixbuf(unsigned iconId, int size) {
    const std::vector<IconImage> images = LoadIconImages(iconId);
    const IconImage* image = IconOfSize(images, size);
    if (!image) return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image->width, image->height);
    if (!pixbuf) return nullptr;
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const std::size_t row = static_cast<std::size_t>(image->width) * 4;
    for (int y = 0; y < image->height; ++y)
        std::memcpy(pixels + y * stride, image->rgba.data() + y * row, row);
    if (image->width != size && size > 0) {
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, size, size, GDK_INTERP_BILINEAR);
        g_object_unref(pixbuf);
        pixbuf = scaled;
    }
    return pixbuf;
}

std::string MnemonicText(const char* text) {
    std::string out;
    for (const char* p = text; p && *p; ++p) {
        if (*p == '&' && p[1] == '&') {
            out += '&';
            ++p;
        } else if (*p == '&') {
            out += '_';
        } else if (*p == '_') {
            out += "__";
        } else {
            out += *p;
        }
    }
    return out;
}

GDBusConnection* SessionBus() {
    Desktop& desktop = DesktopState();
    if (desktop.bus) return desktop.bus;
    if (!desktop.connecting) {
        desktop.connecting = StartBusCall([](BusCall& call) {
            GError* error = nullptr;
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            {
                TimedLock lock(call.lock);
                call.bus = bus;
                if (error) call.error = error->message;
            }
            if (error) g_error_free(error);
            // The UI thread may have given up waiting: an icon added meanwhile shows now.
            if (bus) RunOnUiThread(ShowWantedNotifyIcon);
        });
    }
    std::string problem = "セッションバスが応答しません。";
    bool answered = false;
    if (const std::shared_ptr<BusCall> call = desktop.connecting) {
        TimedLock lock(call->lock);
        answered = WaitBusCall(*call);
        if (answered) {
            std::swap(desktop.bus, call->bus);
            problem = call->error;
        }
    }
    // A connection that failed is tried again next time; one not answered yet is waited for.
    if (answered || !desktop.connecting) desktop.connecting.reset();
    if (!desktop.bus && !desktop.busWarned) {
        desktop.busWarned = true;
        ZAVO_DESKTOP_DIAGNOSE(Severity::Warn, "セッションバスに接続できません。" + problem);
    }
    return desktop.bus;
}

void ReleaseAndFlush(GDBusConnection* bus, guint owner) {
    g_object_ref(bus);
    const std::shared_ptr<BusCall> call = StartBusCall([bus, owner](BusCall&) {
        if (owner) g_bus_unown_name(owner);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    });
    if (!call) {
        if (owner) g_bus_unown_name(owner);
        g_object_unref(bus);
        return;
    }
    TimedLock lock(call->lock);
    if (!WaitBusCall(*call))
        ZAVO_DESKTOP_DIAGNOSE(Severity::Warn, "セッションバスへの送信が終わりません。");
}

namespace {

// The user's character set when it is UTF-8, else C.UTF-8 (which every Debian has): the texts
// are UTF-8, and without a locale (a minimal system sets none) the toolkit could not give the
// windows' titles to the X server in the older title property that tools search.
void UseUtf8Characters() {
    std::setlocale(LC_CTYPE, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

}  // namespace

std::unique_ptr<ui::Backend> Start(std::string& problem) {
    const std::string setting = SettingText(Setting::kUi);
    if (setting == "headless") return nullptr;
    const bool forced = setting == "desktop";
    const bool display = HasVariable("WAYLAND_DISPLAY") || HasVariable("DISPLAY");
    const bool bus = HasVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!display || !bus) {
        if (!forced) return nullptr;
        problem =
            std::string("the platform settings say \"ui = desktop\", but the session has no ") +
            (!display ? "display (DISPLAY or WAYLAND_DISPLAY)"
                      : "session bus (DBUS_SESSION_BUS_ADDRESS)");
        return nullptr;
    }
    // The program's own formats stay those of the C locale; the toolkit's texts follow the user's.
    gtk_disable_setlocale();
    UseUtf8Characters();
    std::setlocale(LC_MESSAGES, "");
    if (!gtk_init_check(nullptr, nullptr)) {
        if (!forced) return nullptr;
        const char* name = std::getenv("WAYLAND_DISPLAY");
        if (!name || !*name) name = std::getenv("DISPLAY");
        problem = std::string("the platform settings say \"ui = desktop\", but the display \"") +
                  (name ? name : "") + "\" cannot be opened";
        return nullptr;
    }
    Desktop& desktop = DesktopState();
    desktop.uiThread = std::this_thread::get_id();
    // The windows' icon, in every size the resource has: the window manager picks.
    GList* icons = nullptr;
    for (const IconImage& image : LoadIconImages(zavo_resources::IDR_MAINFRAME))
        if (GdkPixbuf* p = IconPixbuf(zavo_resources::IDR_MAINFRAME, image.width))
            icons = g_list_append(icons, p);
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
    // A message posted to the UI thread wakes the toolkit's loop; the pump runs it.
    ui::MessageQueue& queue = ui::CurrentQueue();
    g_unix_fd_add(
        queue.WakeDescriptor(), G_IO_IN,
        +[](gint, GIOCondition, gpointer q) -> gboolean {
            static_cast<ui::MessageQueue*>(q)->DrainWake();
            return G_SOURCE_CONTINUE;
        },
        &queue);
    desktop.uiQueue.store(&queue);
    return std::make_unique<DesktopForm>();
}

}  // namespace platform::desktop
