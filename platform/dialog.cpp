/*
 * Keeps a dialog's controls and list views as plain data built from its template, journals each
 * change while the dialog is open, and runs a modal loop that takes each answer from a script,
 * then the desktop view, then a terminal message box. DoModal dispatches pending messages, asks
 * NextAnswer, and presses the answered button until EndDialog sets ending_. Handlers change
 * controls through SetDlgItemText, EnableDlgItem and ListView, which update both the journal and
 * any open view. WaitForProcessDispatching waits for a child process while still dispatching
 * messages, with a helper thread that posts a private message when the process ends.
 */
#include "platform/dialog.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/desktop.h"
#include "platform/fault.h"
#include "platform/text.h"
#include "resources/UiTables.h"

namespace platform::ui {
namespace {

// Posted with window 0 and a per-wait cookie in lParam, so the loop can tell it apart from window
// messages and from earlier waits.
constexpr unsigned kProcessEnded = 0x8001;  // private message of WaitForProcessDispatching

// Counts UTF-8 code points by skipping continuation bytes; for example "é" is two bytes but counts
// as 1.
std::size_t Characters(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Both journal names and answer matching use these names, so a typed "ok" matches IDOK after
// ButtonOf upper-cases it.
std::string ButtonName(int id) {
    if (id == IDOK) return "OK";
    if (id == IDCANCEL) return "CANCEL";
    return std::to_string(id);
}

const char* State(bool enabled) { return enabled ? "enabled" : "disabled"; }

}  // namespace

// ---- list view ----

int ListView::InsertColumn(int index, std::string_view heading, int width) {
    // Out-of-range indexes are pulled into range: -1 inserts first, and a large index appends.
    index = std::clamp(index, 0, GetColumnCount());
    headings_.insert(headings_.begin() + index, std::string(heading));
    widths_.insert(widths_.begin() + index, width);
    // A row shorter than index gets its empty cell at its own end.
    for (auto& row : rows_) row.insert(row.begin() + std::min<int>(index, row.size()), "");
    JournalColumn(index);
    return index;
}

int ListView::InsertItem(int index, std::string_view text) {
    index = std::clamp(index, 0, GetItemCount());
    // One cell per column, and at least one, so the text has a cell even before any column exists.
    std::vector<std::string> row(std::max(1, GetColumnCount()));
    row[0] = std::string(text);
    rows_.insert(rows_.begin() + index, std::move(row));
    Journal(index, 0);
    return index;
}

bool ListView::SetItemText(int row, int column, std::string_view text) {
    // Column 0 is valid even with no columns, matching the single cell InsertItem creates.
    if (row < 0 || row >= GetItemCount() || column < 0 || column >= std::max(1, GetColumnCount()))
        return false;
    auto& cells = rows_[static_cast<std::size_t>(row)];
    // Rows made before later columns were added are grown on demand.
    if (cells.size() <= static_cast<std::size_t>(column)) cells.resize(column + 1);
    cells[static_cast<std::size_t>(column)] = std::string(text);
    Journal(row, column);
    return true;
}

std::string ListView::GetItemText(int row, int column) const {
    // Cells a row never had read as empty text.
    if (row < 0 || row >= GetItemCount() || column < 0) return {};
    const auto& cells = rows_[static_cast<std::size_t>(row)];
    return static_cast<std::size_t>(column) < cells.size() ? cells[column] : std::string();
}

// Width in characters, not pixels: heading "Name" over cells "Al" and "Alexander" gives 9.
void ListView::AutoSizeColumn(int column) {
    if (column < 0 || column >= GetColumnCount()) return;
    std::size_t width = Characters(headings_[column]);
    for (const auto& row : rows_)
        if (static_cast<std::size_t>(column) < row.size())
            width = std::max(width, Characters(row[column]));
    widths_[column] = static_cast<int>(width);
}

int ListView::ColumnWidth(int column) const {
    return column >= 0 && column < GetColumnCount() ? widths_[column] : 0;
}

void ListView::Journal(int row, int column) const {
    // Before the dialog opens nothing is journaled; JournalOpen later writes every column and cell
    // at once.
    if (!owner_ || !owner_->IsOpen()) return;
    if (owner_->view_) owner_->view_->ListChanged(id_);
    owner_->Journal({"cell", std::to_string(id_), std::to_string(row), std::to_string(column),
                     GetItemText(row, column)});
}

void ListView::JournalColumn(int column) const {
    if (!owner_ || !owner_->IsOpen()) return;
    if (owner_->view_) owner_->view_->ListChanged(id_);
    owner_->Journal({"column", std::to_string(id_), std::to_string(column), headings_[column]});
}

// ---- dialog ----

Dialog::Dialog(unsigned templateId) : templateId_(templateId) {
    // An unknown template leaves caption and controls empty, and DoModal then returns -1.
    const zavo_resources::Dialog* t = zavo_resources::FindDialog(templateId);
    if (!t) return;
    caption_ = t->caption;
    for (std::size_t i = 0; i < t->count; ++i) {
        const zavo_resources::DialogControl& c = t->controls[i];
        Control control;
        control.id = c.id;
        control.text = c.text ? c.text : "";
        switch (c.kind) {
        case zavo_resources::ControlKind::Text: control.kind = "text"; break;
        case zavo_resources::ControlKind::Button: control.kind = "button"; break;
        case zavo_resources::ControlKind::DefaultButton: control.kind = "default"; break;
        case zavo_resources::ControlKind::ListView: {
            control.kind = "list";
            auto list = std::make_unique<ListView>();
            list->owner_ = this;
            list->id_ = c.id;
            // Lists are keyed by control id; a second list with the same id replaces the first.
            lists_[c.id] = std::move(list);
            break;
        }
        default: continue;  // icons and lines show nothing that changes
        }
        controls_.push_back(std::move(control));
    }
}

Dialog::~Dialog() = default;

// Writes "dialog", the event, the template id, then up to four more fields; {"text","1001","Hi"}
// becomes dialog, text, <template>, 1001, Hi. Fields after the fifth are dropped.
void Dialog::Journal(std::initializer_list<std::string_view> fields) const {
    // The fixed head of every event, then the event's own fields.
    const std::string id = std::to_string(templateId_);
    std::vector<std::string_view> all(fields);
    const std::string_view event = all.empty() ? std::string_view() : all[0];
    auto f = [&](std::size_t i) { return i < all.size() ? all[i] : std::string_view(); };
    switch (all.size()) {
    case 0:
    case 1: AppendJournal({"dialog", event, id}); break;
    case 2: AppendJournal({"dialog", event, id, f(1)}); break;
    case 3: AppendJournal({"dialog", event, id, f(1), f(2)}); break;
    case 4: AppendJournal({"dialog", event, id, f(1), f(2), f(3)}); break;
    default: AppendJournal({"dialog", event, id, f(1), f(2), f(3), f(4)}); break;
    }
}

// Records the caption, each non-list control with its state, and every list column and cell, so
// the journal holds the full starting picture.
void Dialog::JournalOpen() const {
    Journal({"open", caption_});
    for (const Control& c : controls_) {
        if (c.kind == "list") continue;
        Journal({"control", std::to_string(c.id), c.kind, c.text, State(c.enabled)});
    }
    for (const auto& [id, list] : lists_) {
        for (int col = 0; col < list->GetColumnCount(); ++col) list->JournalColumn(col);
        for (int row = 0; row < list->GetItemCount(); ++row)
            for (int col = 0; col < std::max(1, list->GetColumnCount()); ++col)
                list->Journal(row, col);
    }
}

// The shared static id is never found, so unnamed static texts cannot be addressed.
Dialog::Control* Dialog::Find(int id) {
    for (Control& c : controls_)
        if (c.id == id && id != zavo_resources::kControlStatic) return &c;
    return nullptr;
}

const Dialog::Control* Dialog::Find(int id) const { return const_cast<Dialog*>(this)->Find(id); }

bool Dialog::SetDlgItemText(int id, std::string_view text) {
    Control* c = Find(id);
    if (!c || c->kind == "list") return false;
    // Setting the same text again changes nothing and writes no journal line.
    if (c->text == text) return true;
    c->text = std::string(text);
    if (open_) Journal({"text", std::to_string(id), c->text});
    if (view_) view_->SetText(id, c->text);
    return true;
}

std::string Dialog::GetDlgItemText(int id) const {
    const Control* c = Find(id);
    return c ? c->text : std::string();
}

bool Dialog::EnableDlgItem(int id, bool enable) {
    Control* c = Find(id);
    if (!c) return false;
    if (c->enabled == enable) return true;
    c->enabled = enable;
    if (open_) Journal({"enable", std::to_string(id), State(enable)});
    if (view_) view_->SetEnabled(id, enable);
    return true;
}

bool Dialog::IsDlgItemEnabled(int id) const {
    const Control* c = Find(id);
    return c && c->enabled;
}

ListView* Dialog::GetListView(int id) {
    auto it = lists_.find(id);
    return it == lists_.end() ? nullptr : it->second.get();
}

bool Dialog::OnInitDialog() { return true; }
void Dialog::OnOK() { EndDialog(IDOK); }
void Dialog::OnCancel() { EndDialog(IDCANCEL); }
void Dialog::OnCommand(int) {}

// The first result wins; later calls do nothing until DoModal clears ending_.
void Dialog::EndDialog(int result) {
    if (ending_) return;
    ending_ = true;
    result_ = result;
}

bool Dialog::Pressable(int id) const {
    const Control* c = Find(id);
    return c && c->enabled && (c->kind == "button" || c->kind == "default");
}

// The first enabled "default" control, otherwise Cancel when it can be pressed, otherwise 0.
int Dialog::DefaultButton() const {
    for (const Control& c : controls_)
        if (c.kind == "default" && c.enabled) return c.id;
    return Pressable(IDCANCEL) ? IDCANCEL : 0;
}

// Text lines first, then each list row indented by two spaces with its cells separated by spaces,
// then enabled buttons as "OK: text".
std::string Dialog::Render() const {
    std::string out;
    for (const Control& c : controls_)
        if (c.kind == "text" && !c.text.empty()) out += c.text + "\n";
    for (const auto& [id, list] : lists_) {
        for (int row = 0; row < list->GetItemCount(); ++row) {
            std::string line = " ";
            for (int col = 0; col < std::max(1, list->GetColumnCount()); ++col)
                line += " " + list->GetItemText(row, col);
            out += line + "\n";
        }
    }
    for (const Control& c : controls_)
        if ((c.kind == "button" || c.kind == "default") && c.enabled)
            out += ButtonName(c.id) + ": " + c.text + "\n";
    return out;
}

// After trimming, an answer matches a pressable button by name in any case ("ok", "1002") or by
// its exact caption text.
int Dialog::ButtonOf(const std::string& answer) const {
    const std::string t = TrimBlanks(answer);
    const std::string upper = AsciiUpper(t);
    for (const Control& c : controls_)
        if (Pressable(c.id) && (upper == ButtonName(c.id) || t == c.text)) return c.id;
    return 0;
}

Dialog::Answer Dialog::NextAnswer() {
    // Nobody to answer: the dialog ends as one that cannot be shown.
    Answer a{IDCANCEL, "unshown"};
    std::string text;
    // An answer that fits none of the enabled buttons stays for the question it is meant for.
    if (TakeScriptAnswer(text, [this](const std::string& t) { return ButtonOf(t) != 0; })) {
        a.id = ButtonOf(text);
        a.source = "script";
        return a;
    }
    if (view_) {
        // Pressed by the user; Escape and the close box press Cancel.
        bool quit = false;
        // Dispatches messages during the wait; a handler that ends the dialog stops the wait.
        const std::function<void(MessageQueue&)> take = [&](MessageQueue&) {
            DispatchPending();
            if (ending_) quit = true;
        };
        // The wait also ends on a close request made since DoModal counted closes_.
        const int id = view_->WaitForButton(
            [&] { return quit || ending_ || QuestionsEnded() || CloseRequestCount() != closes_; },
            take);
        // Id 0 or a dialog ended during the wait is no desktop answer; the source then tells
        // DoModal to cancel.
        if (id != 0 && !ending_) {
            a.id = id;
            a.source = "desktop";
        } else {
            a.source = QuestionsEnded() ? "ended" : "closed";
        }
        return a;
    }
    // Only a dialog with a pressable OK is put to the terminal, as an OK or OK/Cancel box.
    if (TerminalAnswersQuestions() && Pressable(IDOK)) {
        unsigned flags = Pressable(IDCANCEL) ? MB_OKCANCEL : MB_OK;
        if (Pressable(IDCANCEL) && DefaultButton() == IDCANCEL) flags |= MB_DEFBUTTON2;
        const BoxAnswer box = AskMessageBox(Render(), caption_, flags);
        const std::string_view source = box.source;
        if (source == "ended" || source == "closed") {
            a.source = box.source;
            return a;
        }
        // Any answer other than an allowed Cancel counts as OK.
        a.id = box.id == IDCANCEL && Pressable(IDCANCEL) ? IDCANCEL : IDOK;
        a.source = "terminal";
    }
    // Reached with IDCANCEL and "unshown" when nothing could ask.
    return a;
}

void Dialog::Press(int id) {
    if (id == IDOK)
        OnOK();
    else if (id == IDCANCEL)
        OnCancel();
    else if (id != 0)
        OnCommand(id);
}

// WM_CLOSE goes through OnCancel so an overriding handler runs; a destroy while open ends the
// dialog as Cancel.
std::intptr_t Dialog::WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    if (message == WM_CLOSE) {
        OnCancel();
        return 0;
    }
    if (message == WM_DESTROY && open_) {
        EndDialog(IDCANCEL);
        return 0;
    }
    return Window::WindowProc(message, wParam, lParam);
}

// Stops at WM_QUIT and posts it again so the caller's own loop still sees it.
void Dialog::DispatchPending() {
    MessageQueue& q = CurrentQueue();
    Message m;
    while (!ending_ && q.Peek(m)) {
        if (m.message == WM_QUIT) {
            q.Post(m);  // for the caller's loop
            EndDialog(IDCANCEL);
            return;
        }
        DispatchMessage(m);
    }
}

int Dialog::DoModal() {
    // An empty template (or an unknown one) cannot be shown.
    if (caption_.empty() && controls_.empty()) return -1;
    ending_ = false;
    result_ = -1;
    // Close requests are counted now, so only later ones end the wait in NextAnswer.
    closes_ = CloseRequestCount();
    if (!CreateTopLevel(caption_)) return -1;
    OnInitDialog();
    open_ = true;
    JournalOpen();
    // The desktop view exists only on the UI thread; elsewhere answers come from script or
    // terminal.
    if (desktop::OnUiThread()) view_ = desktop::OpenDialog(*this);
    while (!ending_) {
        DispatchPending();
        if (ending_) break;
        const Answer answer = NextAnswer();
        Journal({"answer", answer.id ? ButtonName(answer.id) : "none", answer.source});
        // A dialog that nobody can answer, or that was closed while its question waited (a close
        // request its wait ran ended it already), ends as Cancel without a handler: a handler's
        // own question could not be answered either.
        const std::string_view source = answer.source;
        if (source == "script" || source == "terminal" || source == "desktop") {
            // A handler run while waiting may have ended the dialog already, so the answer is not
            // pressed again.
            if (!ending_) Press(answer.id);
        } else {
            EndDialog(IDCANCEL);
        }
    }
    Journal({"close", std::to_string(result_)});
    // The view goes before the window is destroyed and before open_ is cleared.
    view_.reset();
    open_ = false;
    DestroyWindow();
    return result_;
}

bool WaitForProcessDispatching(HPROCESS process) {
    const int processFd = ProcessWaitDescriptor(process);
    if (processFd < 0) return false;
    // Written to when the wait ends without the process ending, so the helper thread wakes and
    // returns.
    const int stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) return false;
    static std::atomic<std::intptr_t> cookies{0};
    // Unique per wait, so a late kProcessEnded from an earlier wait is ignored.
    const std::intptr_t cookie = ++cookies;
    MessageQueue& queue = CurrentQueue();
    std::thread waiter = StartPlatformThread("zavo-waiter", [&queue, processFd, stopFd, cookie] {
        pollfd p[2] = {{processFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        // Retries when a signal interrupts poll.
        while (::poll(p, 2, -1) < 0 && errno == EINTR) {}
        // Posts only when the process descriptor became readable; a wake through stopFd posts
        // nothing.
        if (p[0].revents != 0) queue.Post({0, kProcessEnded, 0, cookie});
    });
    bool ended = false;
    bool quit = false;
    Message m;
    // One message; false once the wait is over.
    auto handle = [&](const Message& got) {
        if (got.message == WM_QUIT) {
            quit = true;
            return false;
        }
        if (got.message == kProcessEnded && got.window == 0) {
            if (got.lParam != cookie) return true;  // left over from an earlier wait
            ended = true;
            return false;
        }
        DispatchMessage(got);
        return true;
    };
    if (desktop::OnUiThread()) {
        // The windows stay drawn and answer while the process runs.
        const std::function<void(MessageQueue&)> take = [&](MessageQueue& q) {
            while (!ended && !quit && q.Peek(m) && handle(m)) {}
        };
        desktop::Pump([&] { return ended || quit; }, take);
    } else {
        for (;;) {
            queue.Get(m);  // a WM_QUIT taken is in m
            if (!handle(m)) break;
        }
    }
    // The helper thread still polls, so it is woken before the join.
    if (!ended) {
        const std::uint64_t one = 1;
        ssize_t w = ::write(stopFd, &one, sizeof one);
        (void)w;
    }
    // Joined before stopFd is closed, since the thread may still be polling it.
    waiter.join();
    ::close(stopFd);
    // Passes the WM_QUIT on to the outer loop.
    if (quit) queue.Post(m);
    // True only when the process ended; false on WM_QUIT or when either descriptor could not be
    // had.
    return ended;
}

}  // namespace platform::ui
