#pragma once
// Modal dialogs of the headless user interface, made from the dialog tables of the resources
// (resources/UiTables.h): static texts, buttons and report-view lists that the program fills and
// changes while nothing is drawn.
//
// What would be shown goes to the journal (platform/ui/ui.h), one event a line, each opening with
// "dialog" TAB <event> TAB <template id>:
//   open TAB <caption>                                  shown, after OnInitDialog; then
//   control TAB <id> TAB <kind> TAB <text> TAB <state>  each static text and button
//   column TAB <id> TAB <index> TAB <heading>           each list column
//   cell TAB <id> TAB <row> TAB <column> TAB <text>     each list cell
//   text, enable, column and cell events with the same fields for changes while it is open
//   answer TAB <button> TAB <source>                    a button was pressed
//   close TAB <result>
// kind is "text", "button" or "default" (the default button); state "enabled" or "disabled";
// button is "OK", "CANCEL" or the button's id.
//
// A button is pressed by the next answer of the script: OK (IDOK), CANCEL (IDCANCEL), a button's
// id or its text; only enabled buttons count, and an answer that fits none stays in the script
// for the question it is meant for. Without a fitting answer, a terminal shows the dialog as a
// message box with its OK and Cancel buttons ("terminal"); otherwise nobody can answer it, and
// it ends with IDCANCEL without a handler ("unshown"). So does a dialog whose terminal box was
// closed by the end of the session ("ended") or by a close request ("closed"). Message boxes
// that the handlers show take the next answers of the same script.
//
// Between answers, and while the terminal box waits, the messages of the dialog's thread are
// dispatched: WM_CLOSE and a close request from another process (WM_DESTROY) cancel the dialog;
// the end of the session ends the program as it does elsewhere.
//
// In the desktop form (platform/ui/desktop.h) the dialog is also a window; after the script's
// answers, its buttons are pressed by the user ("desktop"): Enter presses the default button,
// Escape and the close box press Cancel. A close request or the end of the session ends it as
// Cancel without a handler, as on the terminal.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/processes.h"
#include "platform/ui/app.h"
#include "platform/ui/ui.h"
#include "resources/UiTables.h"

namespace platform::ui {

class Dialog;
class DialogView;

// A report-view list: columns with headings, rows of cells.
class ListView {
public:
    // Inserts a column at `index` (clamped to the end); returns its index.
    int InsertColumn(int index, std::string_view heading, int width = 0);
    // Inserts a row at `index` (clamped) with the text of column 0; returns its index.
    int InsertItem(int index, std::string_view text);
    // False for a row or column that does not exist.
    bool SetItemText(int row, int column, std::string_view text);
    std::string GetItemText(int row, int column) const;
    int GetItemCount() const { return static_cast<int>(rows_.size()); }
    int GetColumnCount() const { return static_cast<int>(headings_.size()); }
    std::string ColumnHeading(int column) const {
        return column >= 0 && column < GetColumnCount() ? headings_[column] : std::string();
    }
    // Widens the column to its widest cell or heading, in characters.
    void AutoSizeColumn(int column);
    int ColumnWidth(int column) const;

private:
    friend class Dialog;
    void Journal(int row, int column) const;
    void JournalColumn(int column) const;
    Dialog* owner_ = nullptr;
    int id_ = 0;
    std::vector<std::string> headings_;
    std::vector<int> widths_;
    std::vector<std::vector<std::string>> rows_;
};

class Dialog : public Window {
public:
    explicit Dialog(unsigned templateId);
    ~Dialog() override;

    // Shows the dialog until a handler ends it; returns the result given to EndDialog, or -1
    // when there is no such template or the window cannot be made.
    int DoModal();
    void EndDialog(int result);

    // Handlers. The defaults: nothing to set up; OK and Cancel end the dialog with their id.
    virtual bool OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    // A button other than OK and Cancel.
    virtual void OnCommand(int id);

    bool SetDlgItemText(int id, std::string_view text);
    std::string GetDlgItemText(int id) const;
    bool EnableDlgItem(int id, bool enable);
    bool IsDlgItemEnabled(int id) const;
    // The list view control `id`; null when the dialog has none with that id.
    ListView* GetListView(int id);

    unsigned TemplateId() const { return templateId_; }
    const std::string& Caption() const { return caption_; }
    bool IsOpen() const { return open_; }
    // An enabled button with this id.
    bool Pressable(int id) const;
    // The enabled default button, else Cancel when it is enabled; 0 for none.
    int DefaultButton() const;
    // The dialog as text: its texts, its list's rows, its enabled buttons.
    std::string Render() const;

    std::intptr_t WindowProc(unsigned message, std::uintptr_t wParam,
                             std::intptr_t lParam) override;

private:
    friend class ListView;
    using Kind = zavo_resources::ControlKind;  // Text, Button, DefaultButton or ListView
    struct Control {
        int id = 0;
        Kind kind = Kind::Text;
        std::string text;
        bool enabled = true;
        bool IsButton() const { return kind == Kind::Button || kind == Kind::DefaultButton; }
    };
    struct Answer {
        int id = 0;
        AnswerSource source = AnswerSource::Unshown;
    };

    void Journal(std::initializer_list<std::string_view> fields) const;
    void JournalOpen() const;
    Control* Find(int id);
    const Control* Find(int id) const;
    // The enabled button an answer names; 0 for none.
    int ButtonOf(const std::string& answer) const;
    Answer NextAnswer();
    void Press(int id);
    void DispatchPending();

    unsigned templateId_;
    unsigned closes_ = 0;               // close requests before the dialog opened
    std::unique_ptr<DialogView> view_;  // what shows it while it is open
    std::string caption_;
    std::vector<Control> controls_;
    std::map<int, std::unique_ptr<ListView>> lists_;
    bool open_ = false;
    bool ending_ = false;
    int result_ = -1;
};

// Waits until the process has ended, dispatching the calling thread's messages meanwhile (so the
// dialog that waits still reacts to a close request or the end of the session). True once it has
// ended; false for a null handle or when WM_QUIT came first (it is posted again for the caller's
// own loop).
bool WaitForProcessDispatching(HPROCESS process);

}  // namespace platform::ui
