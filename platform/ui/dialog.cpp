/*
 * Runs headless dialogs and their report-view lists. A Dialog copies its resource template's
 * controls into Control records and owned ListView objects, then keeps their texts and enabled
 * states. Each change is written to the journal only while open_ is set. DoModal makes the window,
 * runs OnInitDialog, journals the whole state, then loops: dispatch waiting messages, take the
 * next answer from the script or the view, and press it, until EndDialog sets ending_. ListView
 * edits reach the journal and the view through their owner_ pointer.
 */
#include "platform/ui/dialog.h"

#include <algorithm>

#include "platform/system/text.h"
#include "platform/ui/pump.h"
#include "platform/ui/ui_backend.h"

namespace platform::ui {
namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx); for example "日本" is six
// bytes but counts 2, which AutoSizeColumn uses as a width.
std::size_t Characters(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// OK and Cancel are named by word and any other button by its decimal id; ButtonOf compares an
// upper-cased answer against this same string.
std::string ButtonName(int id) {
    if (id == IDOK) return "OK";
    if (id == IDCANCEL) return "CANCEL";
    return std::to_string(id);
}

const char* State(bool enabled) { return enabled ? "enabled" : "disabled"; }

// A control's kind in the journal.
const char* KindWord(zavo_resources::ControlKind kind) {
    switch (kind) {
    case zavo_resources::ControlKind::Button: return "button";
    case zavo_resources::ControlKind::DefaultButton: return "default";
    case zavo_resources::ControlKind::ListView: return "list";
    default: return "text";
    }
}

}  // namespace

// ---- list view ----

int ListView::InsertColumn(int index, std::string_view heading, int width) {
    // A negative index inserts at the front and a too-large one appends; with 2 columns, index 9
    // becomes 2. Each existing row gets an empty cell at that place, or at its end if it is
    // shorter than the index.
    index = std::clamp(index, 0, GetColumnCount());
    headings_.insert(headings_.begin() + index, std::string(heading));
    widths_.insert(widths_.begin() + index, width);
    for (auto& row : rows_) row.insert(row.begin() + std::min<int>(index, row.size()), "");
    JournalColumn(index);
    return index;
}

int ListView::InsertItem(int index, std::string_view text) {
    index = std::clamp(index, 0, GetItemCount());
    // A row always has at least one cell, so column 0 exists even before any column is inserted;
    // with three columns the row starts as the text plus two empty cells.
    std::vector<std::string> row(std::max(1, GetColumnCount()));
    row[0] = std::string(text);
    rows_.insert(rows_.begin() + index, std::move(row));
    Journal(index, 0);
    return index;
}

bool ListView::SetItemText(int row, int column, std::string_view text) {
    // Column 0 is accepted even with no columns, matching the one cell every row has; a row
    // shorter than the column is grown to hold the cell.
    if (row < 0 || row >= GetItemCount() || column < 0 || column >= std::max(1, GetColumnCount()))
        return false;
    auto& cells = rows_[static_cast<std::size_t>(row)];
    if (cells.size() <= static_cast<std::size_t>(column)) cells.resize(column + 1);
    cells[static_cast<std::size_t>(column)] = std::string(text);
    Journal(row, column);
    return true;
}

std::string ListView::GetItemText(int row, int column) const {
    // A missing row, a negative column or a cell the row never got all read as an empty string
    // rather than failing.
    if (row < 0 || row >= GetItemCount() || column < 0) return {};
    const auto& cells = rows_[static_cast<std::size_t>(row)];
    return static_cast<std::size_t>(column) < cells.size() ? cells[column] : std::string();
}

void ListView::AutoSizeColumn(int column) {
    if (column < 0 || column >= GetColumnCount()) return;
    // Starts from the heading's width and grows to the longest cell in characters, not bytes:
    // heading "Name" (4) with cells "ab" and "日本語です" (5) gives 5. Cells missing from a short row
    // are skipped.
    std::size_t width = Characters(headings_[column]);
    for (const auto& row : rows_)
        if (static_cast<std::size_t>(column) < row.size())
            width = std::max(width, Characters(row[column]));
    widths_[column] = static_cast<int>(width);
}

int ListView::ColumnWidth(int column) const {
    return column >= 0 && column < GetColumnCount() ? widths_[column] : 0;
}

// Nothing is reported while the owning dialog is closed; JournalOpen replays every cell once it
// opens, so edits made before then still appear. The view is told first, then the cell event
// carries the text as now stored.
void ListView::Journal(int row, int column) const {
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
    // A template id with no table leaves caption and controls empty, which DoModal treats as
    // missing and answers with -1.
    const zavo_resources::Dialog* t = zavo_resources::FindDialog(templateId);
    if (!t) return;
    caption_ = t->caption;
    for (std::size_t i = 0; i < t->count; ++i) {
        const zavo_resources::DialogControl& c = t->controls[i];
        // Icons and lines show nothing that changes.
        if (c.kind == Kind::Icon || c.kind == Kind::EtchedLine) continue;
        Control control;
        control.id = c.id;
        control.kind = c.kind;
        control.text = c.text ? c.text : "";
        // A list-view control also gets a ListView keyed by its id, owned here and pointing back
        // to this dialog. Its Control record stays in controls_, so Find sees it, but
        // SetDlgItemText refuses it.
        if (c.kind == Kind::ListView) {
            auto list = std::make_unique<ListView>();
            list->owner_ = this;
            list->id_ = c.id;
            lists_[c.id] = std::move(list);
        }
        controls_.push_back(std::move(control));
    }
}

Dialog::~Dialog() = default;

void Dialog::Journal(std::initializer_list<std::string_view> fields) const {
    // The fixed head of every event, then the event's own fields.
    const std::string id = std::to_string(templateId_);
    // Every event is "dialog", its name and the template id, followed by at most four more fields;
    // any beyond that are dropped. For example {"text","12","Hi"} becomes dialog, text, <id>, 12,
    // Hi.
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

// Replays the whole state once open: caption, each non-list control, then every list's columns and
// cells. The journal thus shows what OnInitDialog left behind.
void Dialog::JournalOpen() const {
    Journal({"open", caption_});
    for (const Control& c : controls_) {
        if (c.kind == Kind::ListView) continue;
        Journal({"control", std::to_string(c.id), KindWord(c.kind), c.text, State(c.enabled)});
    }
    for (const auto& [id, list] : lists_) {
        for (int col = 0; col < list->GetColumnCount(); ++col) list->JournalColumn(col);
        for (int row = 0; row < list->GetItemCount(); ++row)
            for (int col = 0; col < std::max(1, list->GetColumnCount()); ++col)
                list->Journal(row, col);
    }
}

// Controls with the template's static id are never found, so those texts cannot be changed or
// enabled by id; the first control with a matching id wins.
Dialog::Control* Dialog::Find(int id) {
    for (Control& c : controls_)
        if (c.id == id && id != zavo_resources::kControlStatic) return &c;
    return nullptr;
}

const Dialog::Control* Dialog::Find(int id) const { return const_cast<Dialog*>(this)->Find(id); }

bool Dialog::SetDlgItemText(int id, std::string_view text) {
    Control* c = Find(id);
    if (!c || c->kind == Kind::ListView) return false;
    // An unchanged text returns true with no journal line or view update.
    if (c->text == text) return true;
    c->text = std::string(text);
    // Before the dialog opens only the stored text changes; JournalOpen reports it later.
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

// Only the first call counts: after OnOK, a later WM_DESTROY's EndDialog(IDCANCEL) leaves the
// result IDOK.
void Dialog::EndDialog(int result) {
    if (ending_) return;
    ending_ = true;
    result_ = result;
}

bool Dialog::Pressable(int id) const {
    const Control* c = Find(id);
    return c && c->enabled && c->IsButton();
}

// The first enabled DefaultButton in template order wins; otherwise Cancel when pressable, else 0.
int Dialog::DefaultButton() const {
    for (const Control& c : controls_)
        if (c.kind == Kind::DefaultButton && c.enabled) return c.id;
    return Pressable(IDCANCEL) ? IDCANCEL : 0;
}

// Plain texts first, then each list row after a two-space indent with cells joined by spaces, then
// one "NAME: text" line per enabled button, such as "OK: Save".
std::string Dialog::Render() const {
    std::string out;
    for (const Control& c : controls_)
        if (c.kind == Kind::Text && !c.text.empty()) out += c.text + "\n";
    for (const auto& [id, list] : lists_) {
        for (int row = 0; row < list->GetItemCount(); ++row) {
            std::string line = " ";
            for (int col = 0; col < std::max(1, list->GetColumnCount()); ++col)
                line += " " + list->GetItemText(row, col);
            out += line + "\n";
        }
    }
    for (const Control& c : controls_)
        if (c.IsButton() && c.enabled) out += ButtonName(c.id) + ": " + c.text + "\n";
    return out;
}

// An answer matches, after trimming, by button name in any ASCII case ("ok" gives OK, "12" gives
// 12) or by the exact button text. Disabled buttons never match, and the first in template order
// wins.
int Dialog::ButtonOf(const std::string& answer) const {
    const std::string t = TrimBlanks(answer);
    const std::string upper = AsciiUpper(t);
    for (const Control& c : controls_)
        if (Pressable(c.id) && (upper == ButtonName(c.id) || t == c.text)) return c.id;
    return 0;
}

Dialog::Answer Dialog::NextAnswer() {
    std::string text;
    // An answer that fits none of the enabled buttons stays for the question it is meant for.
    if (TakeScriptAnswer(text, [this](const std::string& t) { return ButtonOf(t) != 0; }))
        return {ButtonOf(text), AnswerSource::Script};
    // Then the user, where the form lets one answer; a handler that ended the dialog meanwhile
    // (the messages of its wait ran) ends the wait.
    const DialogView::Press press = view_->WaitForPress(
        [this] { return ending_ || QuestionsEnded() || CloseRequestCount() != closes_; });
    // A press with id 0 means the wait ended without a button and counts as Cancel with the view's
    // source. If a handler ended the dialog during the wait, the source becomes Closed.
    if (press.id == 0) return {IDCANCEL, press.source};
    return ending_ ? Answer{IDCANCEL, AnswerSource::Closed} : Answer{press.id, press.source};
}

// OK and Cancel go to their handlers and any other non-zero id to OnCommand; 0 presses nothing.
void Dialog::Press(int id) {
    if (id == IDOK)
        OnOK();
    else if (id == IDCANCEL)
        OnCancel();
    else if (id != 0)
        OnCommand(id);
}

std::intptr_t Dialog::WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    // The close box goes through OnCancel, which a subclass may override. WM_DESTROY while open
    // ends the dialog as Cancel without a handler. Other messages go to the base window.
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

// Runs only the messages already waiting, stopping early once one ends the dialog; a quit seen
// here ends it as Cancel.
void Dialog::DispatchPending() {
    PumpRules rules;
    rules.waitingOnly = true;
    rules.done = [this] { return ending_; };
    if (Pump(rules).why == PumpEnd::Quit) EndDialog(IDCANCEL);
}

// A missing template returns -1 before any state changes. ending_ and result_ are reset so the
// object can be shown again, and closes_ records the current close-request count so only later
// requests end the wait.
int Dialog::DoModal() {
    if (caption_.empty() && controls_.empty()) return -1;
    ending_ = false;
    result_ = -1;
    closes_ = CloseRequestCount();
    if (!CreateTopLevel(caption_)) return -1;
    // OnInitDialog runs before open_ is set, so its edits are not journaled one by one but appear
    // in JournalOpen's snapshot; its return value is ignored.
    OnInitDialog();
    open_ = true;
    JournalOpen();
    view_ = CurrentBackend().OpenDialog(*this);
    // Each round dispatches waiting messages first, since one may end the dialog, then takes one
    // answer and presses it.
    while (!ending_) {
        DispatchPending();
        if (ending_) break;
        const Answer answer = NextAnswer();
        // Journaled before the press, so the answer precedes any events its handler causes.
        Journal({"answer", answer.id ? ButtonName(answer.id) : "none", SourceWord(answer.source)});
        // A dialog that nobody can answer, or that was closed while its question waited (a close
        // request its wait ran ended it already), ends as Cancel without a handler: a handler's
        // own question could not be answered either.
        if (Answered(answer.source)) {
            if (!ending_) Press(answer.id);
        } else {
            EndDialog(IDCANCEL);
        }
    }
    // The close event is journaled, then the view goes and open_ clears so later edits are silent.
    // The window is destroyed last, so its WM_DESTROY finds open_ false and does not call
    // EndDialog again.
    Journal({"close", std::to_string(result_)});
    view_.reset();
    open_ = false;
    DestroyWindow();
    return result_;
}

// A negative descriptor returns false. The pump runs messages until the process descriptor is
// readable; any other end of the pump returns false.
bool WaitForProcessDispatching(HPROCESS process) {
    const int processFd = ProcessWaitDescriptor(process);
    if (processFd < 0) return false;
    PumpRules rules;
    rules.done = [processFd] { return Readable(processFd); };
    rules.fds = {&processFd, 1};
    return Pump(rules).why == PumpEnd::Done;
}

}  // namespace platform::ui
