// The desktop form's start, its loops on the UI thread, message boxes and pop-up menus.
#include "platform/desktop.h"

#include <glib-unix.h>
#include <langinfo.h>
#include <gtk/gtk.h>

#include <atomic>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/app.h"
#include "platform/desktop_internal.h"
#include "platform/resource.h"
#include "platform/shell.h"
#include "platform/ui.h"
#include "resources/UiTables.h"

#ifdef ZAVO_SANITIZE
// The font library keeps its caches to the end of the process on purpose; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace platform::desktop {
namespace {

// Set only at the end of Start, once the toolkit has opened; atomic because Wake, Active,
// OnUiThread and RunOnUiThread read it from any thread.
std::atomic<bool> g_active{false};
// Written in Start before g_active is stored, so a thread that sees g_active true also sees this
// id.
std::thread::id g_uiThread;

// Guards only the deque below; the tasks themselves run with it released.
std::mutex g_tasksLock;
// Tasks that RunOnUiThread queued from other threads, run first in, first out by RunPostedTasks.
std::deque<std::function<void()>> g_tasks;

// The loops of the UI thread, innermost last: each takes the thread's messages while it runs.
std::vector<const std::function<void(ui::MessageQueue&)>*> g_takers;

// Answers of boxes asked from other threads, and their wake-up.
std::mutex g_answerLock;
// Notified by Wake and by a box's answer; AskBox waits on it holding g_answerLock.
std::condition_variable g_answerSignal;

// An empty value counts as unset, so "DISPLAY=" does not count as a display.
bool HasVariable(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// Runs the UI thread's messages when they come: a source of the toolkit's loop.
gboolean QueueReady(gint, GIOCondition, gpointer data) {
    // The queue that Start registered together with its wake descriptor.
    auto* queue = static_cast<ui::MessageQueue*>(data);
    queue->DrainWake();
    // While a Pump runs, the innermost loop's take gets the messages; with no loop running they
    // are dispatched here until a WM_QUIT.
    if (!g_takers.empty()) {
        (*g_takers.back())(*queue);
    } else {
        ui::Message m;
        while (queue->Peek(m)) {
            if (m.message == ui::WM_QUIT) {
                // Posted back and not dispatched, so the WM_QUIT stays in the queue.
                queue->Post(m);  // for the loop that is to end
                break;
            }
            ui::DispatchMessage(m);
        }
    }
    queue->Rewake();
    // Keeps the descriptor source installed for the rest of the process.
    return G_SOURCE_CONTINUE;
}

// The underscore marks the mnemonic; AskHere looks the label up in the toolkit's "gtk30" text
// domain so it follows the toolkit's translation. Unknown ids get OK.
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

// The low four bits choose the set, and buttons are added in this order: MB_YESNO gives Yes, then
// No. Any other value gives OK alone.
std::vector<int> ButtonIds(unsigned flags) {
    switch (flags & 0xF) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    case MB_CANCELTRYCONTINUE: return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    default: return {IDOK};
    }
}

// Bits 4 to 7 choose the icon; no match shows no image.
const char* IconName(unsigned flags) {
    switch (flags & 0xF0) {
    case MB_ICONERROR: return "dialog-error";
    case MB_ICONQUESTION: return "dialog-question";
    case MB_ICONWARNING: return "dialog-warning";
    case MB_ICONINFORMATION: return "dialog-information";
    default: return nullptr;
    }
}

// Lives on AskHere's stack and is written by the "response" handler; the box is destroyed before
// AskHere returns, so the handler never outlives it.
struct BoxState {
    int answer = 0;
    bool answered = false;
};

// Fires for the buttons (their positive ids) and for Escape and the close box (GTK's negative
// response codes).
void OnBoxResponse(GtkDialog*, gint response, gpointer data) {
    auto* state = static_cast<BoxState*>(data);
    state->answer = response;
    state->answered = true;
}

// The box on the UI thread.
int AskHere(std::string_view text, std::string_view caption, unsigned flags, int defaultId,
            int escapeId, unsigned closes, const char*& closed) {
    GtkWidget* box = gtk_dialog_new();
    const std::string title(caption);
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(box), FALSE);
    gtk_window_set_modal(GTK_WINDOW(box), TRUE);
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
    // Transient for the innermost pushed window, so the box stays above it.
    if (GtkWindow* owner = TopWindow()) gtk_window_set_transient_for(GTK_WINDOW(box), owner);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    gtk_container_set_border_width(GTK_CONTAINER(row), 16);
    if (const char* icon = IconName(flags)) {
        GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
        gtk_widget_set_valign(image, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    }
    const std::string body(text);
    GtkWidget* label = gtk_label_new(body.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    // Long texts wrap at about 60 characters instead of widening the box.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(box))), row, TRUE, TRUE, 0);
    GtkWidget* focus = nullptr;
    // When no button has defaultId, no button takes the focus explicitly.
    for (int id : ButtonIds(flags)) {
        GtkWidget* b =
            gtk_dialog_add_button(GTK_DIALOG(box), g_dgettext("gtk30", ButtonLabel(id)), id);
        if (id == defaultId) focus = b;
    }
    // Enter chooses defaultId.
    gtk_dialog_set_default_response(GTK_DIALOG(box), defaultId);
    BoxState state;
    g_signal_connect(box, "response", G_CALLBACK(OnBoxResponse), &state);
    gtk_widget_show_all(box);
    if (focus) gtk_widget_grab_focus(focus);
    // Pushed so a box asked from inside this one is transient for it and SaveWindowPng can find it
    // by title.
    PushWindow(GTK_WINDOW(box));

    bool wasClosed = false;
    // TakeModalMessages returns false on a WM_QUIT or another process's close request; either ends
    // this box's loop.
    const std::function<void(ui::MessageQueue&)> take = [&](ui::MessageQueue& q) {
        if (!TakeModalMessages(q)) wasClosed = true;
    };
    Pump(
        [&] {
            // CloseRequestCount is compared with the count the caller recorded in `closes`, so any
            // close request that comes after the call ends the box.
            return state.answered || wasClosed || QuestionsEnded() || CloseRequestCount() != closes;
        },
        take);
    // Popped before it is destroyed, so TopWindow never returns a destroyed window.
    PopWindow(GTK_WINDOW(box));
    gtk_widget_destroy(box);
    // Button ids are positive; the responses GTK sends for Escape and the close box are not, and
    // those mean escapeId.
    if (state.answered && state.answer > 0) return state.answer;
    if (state.answered) return escapeId;  // Escape or the close box
    // `closed` is set only when 0 is returned; a WM_QUIT or close request says "closed" unless
    // questions have ended.
    closed = QuestionsEnded() ? "ended" : "closed";
    return 0;
}

}  // namespace

std::vector<GtkWindow*>& OpenWindows() {
    // Unlocked: only the UI thread pushes, pops or walks it. Innermost window last.
    static std::vector<GtkWindow*> windows;
    return windows;
}

GtkWindow* TopWindow() { return OpenWindows().empty() ? nullptr : OpenWindows().back(); }
void PushWindow(GtkWindow* w) { OpenWindows().push_back(w); }
// Erases the first match only; a window not in the list changes nothing.
void PopWindow(GtkWindow* w) {
    auto& all = OpenWindows();
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (*it == w) {
            all.erase(it);
            return;
        }
    }
}

// Dispatches until the queue is empty (true) or the loop must end (false); a WM_QUIT is posted
// back so the outer loop also ends on it, and messages after the stop stay queued.
bool TakeModalMessages(ui::MessageQueue& queue) {
    ui::Message m;
    while (queue.Peek(m)) {
        if (m.message == ui::WM_QUIT) {
            queue.Post(m);
            return false;
        }
        ui::DispatchMessage(m);
        // Posted, a WM_DESTROY is always another process's close request.
        if (m.message == ui::WM_DESTROY && m.window != 0) return false;
    }
    return true;
}

// Moves each ARGB pixel to the pixbuf's RGBA: bytes FF 10 20 30 become 10 20 30 FF. The caller
// owns the returned reference; Start drops it after setting the default icon.
GdkPixbuf* IconPixbuf(unsigned iconId) {
    int width = 0, height = 0;
    std::vector<unsigned char> argb;
    if (!IconArgb(iconId, width, height, argb)) return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    if (!pixbuf) return nullptr;
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The source rows are packed (width * 4 bytes), while the pixbuf's rows are `stride`
            // bytes apart.
            const unsigned char* from = &argb[static_cast<std::size_t>((y * width + x) * 4)];
            guchar* to = pixels + y * stride + x * 4;
            to[0] = from[1];
            to[1] = from[2];
            to[2] = from[3];
            to[3] = from[0];
        }
    }
    return pixbuf;
}

namespace {

// The user's character set when it is UTF-8, else C.UTF-8 (which every Debian has): the texts
// are UTF-8, and without a locale (a minimal system sets none) the toolkit could not give the
// windows' titles to the X server in the older title property that tools search.
void UseUtf8Characters() {
    // Takes the character set from the environment first.
    std::setlocale(LC_CTYPE, "");
    // If C.UTF-8 cannot be set either, LC_CTYPE stays as the environment gave it.
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

}  // namespace

void Wake() {
    // The toolkit's loop is woken only once Start has opened it.
    if (g_active.load()) g_main_context_wakeup(nullptr);
    // Notified under the lock so a waiter between its predicate check and its wait cannot miss it.
    std::lock_guard<std::mutex> lock(g_answerLock);
    g_answerSignal.notify_all();
}

// Only "headless" and "desktop" are special; any other value, empty included, is the automatic
// choice.
Form Start(std::string& problem) {
    const std::string setting = PlatformSetting("ui");
    if (setting == "headless") return Form::Headless;
    const bool forced = setting == "desktop";
    const bool display = HasVariable("WAYLAND_DISPLAY") || HasVariable("DISPLAY");
    const bool bus = HasVariable("DBUS_SESSION_BUS_ADDRESS");
    // The display is checked first, so with both missing the problem names the display.
    if (!display || !bus) {
        if (!forced) return Form::Headless;
        problem =
            std::string("the platform settings say \"ui = desktop\", but the session has no ") +
            (!display ? "display (DISPLAY or WAYLAND_DISPLAY)"
                      : "session bus (DBUS_SESSION_BUS_ADDRESS)");
        return Form::Refused;
    }
    // The program's own formats stay those of the C locale; the toolkit's texts follow the user's.
    gtk_disable_setlocale();
    UseUtf8Characters();
    std::setlocale(LC_MESSAGES, "");
    // Fails when the display cannot be opened; the automatic choice then falls back to headless.
    if (!gtk_init_check(nullptr, nullptr)) {
        if (!forced) return Form::Headless;
        const char* name = std::getenv("WAYLAND_DISPLAY");
        // Names WAYLAND_DISPLAY when it is set, as the toolkit tries it first.
        if (!name || !*name) name = std::getenv("DISPLAY");
        problem = std::string("the platform settings say \"ui = desktop\", but the display \"") +
                  (name ? name : "") + "\" cannot be opened";
        return Form::Refused;
    }
    g_uiThread = std::this_thread::get_id();
    if (GdkPixbuf* icon = IconPixbuf(zavo_resources::IDR_MAINFRAME)) {
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
    ui::MessageQueue& queue = ui::CurrentQueue();
    // The queue's wake descriptor becomes a source of the toolkit's loop: QueueReady runs whenever
    // it is readable.
    g_unix_fd_add(queue.WakeDescriptor(), G_IO_IN, QueueReady, &queue);
    // Stored last, so no other thread reaches the UI thread before its queue source and thread id
    // are in place.
    g_active.store(true);
    return Form::Desktop;
}

bool Active() { return g_active.load(); }

bool OnUiThread() { return g_active.load() && std::this_thread::get_id() == g_uiThread; }

// On the UI thread the task runs at once, even inside a nested loop; elsewhere it is queued and a
// kTaskMessage posted. With no UI queue the task is dropped and false returned.
bool RunOnUiThread(std::function<void()> task) {
    if (!g_active.load()) return false;
    if (OnUiThread()) {
        task();
        return true;
    }
    ui::MessageQueue* queue = ui::UiQueue();
    if (!queue) return false;
    {
        std::lock_guard<std::mutex> lock(g_tasksLock);
        g_tasks.push_back(std::move(task));
    }
    // One message per task, but RunPostedTasks runs all queued tasks, so a later message can find
    // the deque empty.
    queue->Post({0, kTaskMessage, 0, 0});
    return true;
}

// Takes one task at a time under the lock and runs it unlocked, so a task can queue more tasks,
// which this same call then runs.
void RunPostedTasks() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(g_tasksLock);
            if (g_tasks.empty()) return;
            task = std::move(g_tasks.front());
            g_tasks.pop_front();
        }
        task();
    }
}

// `take` is kept by address, which stays valid because the caller's reference outlives the call.
void Pump(const std::function<bool()>& done, const std::function<void(ui::MessageQueue&)>& take) {
    g_takers.push_back(&take);
    // Messages already waiting belong to this loop now.
    if (ui::MessageQueue* q = ui::CurrentQueueIfAny()) q->Rewake();
    while (!done()) g_main_context_iteration(nullptr, TRUE);
    g_takers.pop_back();
    // Messages left over go to the loop outside this one.
    if (ui::MessageQueue* q = ui::CurrentQueueIfAny()) q->Rewake();
}

int AskBox(std::string_view text, std::string_view caption, unsigned flags, int defaultId,
           int escapeId, unsigned closes, const char*& closed) {
    // On the UI thread the box is asked directly; waiting here for a posted task would block the
    // thread that has to run it.
    if (OnUiThread()) return AskHere(text, caption, flags, defaultId, escapeId, closes, closed);
    // Another thread: the box is the UI thread's, this thread waits for its answer.
    struct Shared {
        std::string text, caption;
        int answer = 0;
        const char* closed = "closed";
        bool done = false;
    };
    // Shared, because this thread can stop waiting (a close request, the end of questions) before
    // the UI thread runs the task, which still writes its answer here.
    auto shared = std::make_shared<Shared>();
    shared->text = std::string(text);
    shared->caption = std::string(caption);
    const bool posted = RunOnUiThread([shared, flags, defaultId, escapeId, closes] {
        const char* why = "closed";
        const int answer =
            AskHere(shared->text, shared->caption, flags, defaultId, escapeId, closes, why);
        std::lock_guard<std::mutex> lock(g_answerLock);
        shared->answer = answer;
        shared->closed = why;
        shared->done = true;
        g_answerSignal.notify_all();
    });
    std::unique_lock<std::mutex> lock(g_answerLock);
    // Stops waiting when the task could not be posted, the box answered, questions ended or a
    // close request came; Wake notifies for the last two.
    g_answerSignal.wait(lock, [&] {
        return !posted || shared->done || QuestionsEnded() || CloseRequestCount() != closes;
    });
    // AskHere answers 0 only when its box was closed, so 0 falls through to the reason.
    if (shared->done && shared->answer != 0) return shared->answer;
    // Not done: the reason comes from this thread's own view, and the box stays open on the UI
    // thread until its loop sees the same condition.
    closed = shared->done ? shared->closed : QuestionsEnded() ? "ended" : "closed";
    return 0;
}

namespace {

// The menu opens from a D-Bus call, not from a click that GTK saw: without an event to start from
// it would stay hidden. A press of the pointer at its place on the root window stands in for it.
void PopUpAtPointer(GtkMenu* menu) {
    GdkDisplay* display = gdk_display_get_default();
    // Without a display, seat or pointer the menu opens at the pointer with no event to start
    // from.
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) {
        gtk_menu_popup_at_pointer(menu, nullptr);
        return;
    }
    GdkScreen* screen = nullptr;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    // The position may give no screen; the default screen's root window is used then.
    GdkWindow* root = gdk_screen_get_root_window(screen ? screen : gdk_screen_get_default());
    GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
    // Referenced because gdk_event_free drops a reference to the event's window.
    press->button.window = GDK_WINDOW(g_object_ref(root));
    press->button.time = GDK_CURRENT_TIME;
    press->button.button = 1;
    press->button.x = press->button.x_root = x;
    press->button.y = press->button.y_root = y;
    gdk_event_set_device(press, pointer);
    const GdkRectangle at = {x, y, 1, 1};
    // A 1×1 rectangle at the pointer; the menu's north-west corner meets its south-east corner, so
    // the menu opens below and right of the pointer.
    gtk_menu_popup_at_rect(menu, root, &at, GDK_GRAVITY_SOUTH_EAST, GDK_GRAVITY_NORTH_WEST, press);
    gdk_event_free(press);
}

}  // namespace

// Returns 0 for an unknown menu or off the UI thread, as for a dismissed menu.
int PopupMenu(unsigned menuId) {
    const zavo_resources::Menu* menu = zavo_resources::FindMenu(menuId);
    if (!menu || !OnUiThread()) return 0;
    GtkWidget* popup = gtk_menu_new();
    int chosen = 0;
    bool closed = false;
    for (std::size_t i = 0; i < menu->count; ++i) {
        const zavo_resources::MenuItem& item = menu->items[i];
        // Items with id 0 are separators and carry no handler.
        GtkWidget* entry = item.id == 0
                               ? gtk_separator_menu_item_new()
                               : gtk_menu_item_new_with_mnemonic(MnemonicText(item.text).c_str());
        if (item.id != 0) {
            // The id is kept on the item itself, so one handler, writing into `chosen`, serves
            // every item.
            g_object_set_data(G_OBJECT(entry), "zavo-id", GUINT_TO_POINTER(item.id));
            g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                                 *static_cast<int*>(data) = static_cast<int>(GPOINTER_TO_UINT(
                                     g_object_get_data(G_OBJECT(self), "zavo-id")));
                             }),
                             &chosen);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(popup), entry);
    }
    // Fires when the menu closes, by a choice or by a dismissal, and ends the Pump below.
    g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                         *static_cast<bool*>(data) = true;
                     }),
                     &closed);
    gtk_widget_show_all(popup);
    PopUpAtPointer(GTK_MENU(popup));
    // A menu that could not take the pointer (no grab) is never shown and chooses nothing.
    if (gtk_widget_get_visible(popup)) {
        const std::function<void(ui::MessageQueue&)> take = [](ui::MessageQueue& q) {
            TakeModalMessages(q);
        };
        Pump([&] { return closed; }, take);
        // "activate" of the item comes after "deactivate" of the menu.
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    }
    // Destroys the menu with its items; `chosen` stays 0 when nothing was activated.
    gtk_widget_destroy(popup);
    return chosen;
}

// "&&" gives a literal '&', a single '&' marks the mnemonic as '_', and '_' is doubled to stay
// literal: "Save && &Quit_now" becomes "Save & _Quit__now". A null text gives "".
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

bool IconArgb(unsigned iconId, int& width, int& height, std::vector<unsigned char>& argb) {
    // The icon resource is named by the id in decimal.
    HRSRC res = FindResource("ICON", std::to_string(iconId));
    const ResourceData data = LoadResource(res);
    if (!data.data) return false;
    // A binary PPM: "P6", width, height, 255, then RGB triples.
    const std::string_view bytes(reinterpret_cast<const char*>(data.data), data.size);
    std::size_t at = 0;
    int fields[3] = {0, 0, 0};
    if (!bytes.starts_with("P6")) return false;
    at = 2;
    for (int& f : fields) {
        while (at < bytes.size() &&
               (bytes[at] == ' ' || bytes[at] == '\n' || bytes[at] == '\r' || bytes[at] == '\t'))
            ++at;
        std::size_t start = at;
        // At most six digits a field; leading blanks are skipped, and a field with no digits fails
        // the parse.
        while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && at - start < 6) {
            f = f * 10 + (bytes[at] - '0');
            ++at;
        }
        if (at == start) return false;
    }
    // Exactly one byte follows the maximum value; header comments are not read, so a header with
    // one fails at its digits.
    ++at;  // the one blank after the maximum value
    // The maximum value must be exactly 255, and each side 1 to 1024 pixels.
    if (fields[2] != 255 || fields[0] <= 0 || fields[1] <= 0 || fields[0] > 1024 ||
        fields[1] > 1024)
        return false;
    width = fields[0];
    height = fields[1];
    // At most 1024 × 1024, so the byte counts below cannot overflow.
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Too few pixel bytes fail; bytes past the pixels are ignored.
    if (bytes.size() < at + pixels * 3) return false;
    argb.resize(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        // Each pixel is opaque: RGB 10 20 30 becomes ARGB FF 10 20 30.
        argb[i * 4] = 0xFF;
        argb[i * 4 + 1] = static_cast<unsigned char>(bytes[at + i * 3]);
        argb[i * 4 + 2] = static_cast<unsigned char>(bytes[at + i * 3 + 1]);
        argb[i * 4 + 3] = static_cast<unsigned char>(bytes[at + i * 3 + 2]);
    }
    return true;
}

bool Present(unsigned windowId) {
    if (!OnUiThread()) return false;
    // Null when no open dialog has this window id.
    GtkWindow* w = WindowOfDialog(windowId);
    if (!w) return false;
    gtk_window_present(w);
    return true;
}

bool SaveWindowPng(const std::string& title, const std::string& path) {
    if (!OnUiThread()) return false;
    // The first window with this exact title, oldest first, is saved; later ones with the same
    // title are not.
    for (GtkWindow* w : OpenWindows()) {
        const char* t = gtk_window_get_title(w);
        if (!t || title != t) continue;
        // Drawn first: the picture shows what the user sees.
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
        if (!gw) return false;
        // Waits until the drawing has reached the display before its pixels are read.
        gdk_display_sync(gdk_window_get_display(gw));
        // The whole window from its top-left corner, at its current size.
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw),
                                                     gdk_window_get_height(gw));
        if (!shot) return false;
        // Always PNG, whatever the path's extension.
        const bool ok = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
        return ok;
    }
    return false;
}

}  // namespace platform::desktop
