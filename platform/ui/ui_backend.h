#pragma once
// The two forms of the user interface behind one interface: the headless form (nothing drawn;
// the terminal answers when there is one, else nobody: platform/ui/ui.h) and the desktop form
// (windows, the icon on the session bus and notifications: platform/ui/desktop.h). The calling code
// (platform/ui, dialog, menu, notifyicon, app, pump) keeps the journal and takes the script's
// answers the same way in both forms and leaves to the form only what the user sees and answers.
//
// The form is chosen once, by the program's entry (AppMain) on the thread that becomes the UI
// thread; a process that never chooses (a tool, a test program) is headless.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui.h"

namespace platform::ui {

class Dialog;
class MessageQueue;
struct NotifyIconData;

struct BoxButton {
    const char* name;  // the journal's and the script's name: "OK", "CANCEL", "YES", ...
    int id;            // IDOK, IDCANCEL, IDYES, ...
};

// A message box for the user. Enter chooses the default button, Escape and the close box the
// escape button (Cancel, else No, else the default).
struct BoxQuestion {
    std::string_view text;
    std::string_view caption;
    unsigned flags = 0;  // MB_* (buttons, icon, default button)
    std::vector<BoxButton> buttons;
    std::size_t defaultButton = 0;  // indices into buttons
    std::size_t escapeButton = 0;
    // What the box gives when nobody answers it: its answer policy (ui.cpp, AskMessageBox).
    std::size_t unanswered = 0;
    unsigned closes = 0;  // close requests before it was asked (CloseRequestCount)
};

// The index of the button chosen and who chose it (Terminal or Desktop); or, when nobody did,
// the source that says why (Unshown, Ended, Closed) and `unanswered`.
struct BoxReply {
    std::size_t button = 0;
    AnswerSource source = AnswerSource::Unshown;
};

// A dialog as the user sees it while it is open (platform/ui/dialog.h).
class DialogView {
public:
    virtual ~DialogView() = default;
    // The dialog changed while open.
    virtual void SetText(int id, const std::string& text) = 0;
    virtual void SetEnabled(int id, bool enabled) = 0;
    virtual void ListChanged(int id) = 0;
    // Waits for the user to press a button: its id and Terminal or Desktop. 0 and Unshown when
    // nobody can; 0 and Ended or Closed when the session ended, a close request came or the
    // thread's loop is to end; 0 when `stop` held first (the dialog ended while it waited).
    struct Press {
        int id = 0;
        AnswerSource source = AnswerSource::Unshown;
    };
    virtual Press WaitForPress(const std::function<bool()>& stop) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    // The wait of the message pump (platform/ui/pump.h) on the calling thread: returns once a
    // message is posted to `queue` or it is woken, one of `fds` is readable, or the form's own
    // events came (which it has run).
    virtual void Wait(MessageQueue& queue, std::span<const int> fds) = 0;
    // The message box for the user, once the script had no answer (platform/ui/ui.h).
    virtual BoxReply AskBox(const BoxQuestion& question) = 0;
    // What shows an open dialog; never null.
    virtual std::unique_ptr<DialogView> OpenDialog(Dialog& dialog) = 0;
    // The user's choice from a pop-up menu: a command id (Desktop), or 0 with Default when
    // nothing was chosen or nobody can choose.
    virtual int PopupMenu(unsigned menuId, AnswerSource& source) = 0;
    // Brings the window of the open dialog with this window id to the front.
    virtual void Present(unsigned windowId) = 0;
    // The notification icon changed (after the journal has it): NIM_ADD, NIM_MODIFY, NIM_DELETE.
    virtual void NotifyIcon(unsigned message, const NotifyIconData& icon) = 0;
};

enum class Form { Headless, Desktop, Refused };

// Chooses the form (the rules are in platform/ui/desktop.h). Refused: the platform settings demand
// the desktop and it cannot be had; `problem` says why.
Form StartUserInterface(std::string& problem);
// The form chosen; the headless one before and without a choice.
Backend& CurrentBackend();
// Puts `backend` (kept by the caller) in place of the form chosen; null goes back to it.
void SetBackendForTest(Backend* backend);
// The headless form, for what the desktop form leaves to it (a question on another thread's
// terminal, the waits of threads other than the UI thread).
Backend& HeadlessBackend();

// The buttons of a message box's MB_* flags, in their order.
std::vector<BoxButton> ButtonsOf(unsigned flags);
// The index of the button an answer names (its name in any case, or its id), or -1; on the
// terminal also its first letter or its place in the list, from 1.
int MatchButton(const std::vector<BoxButton>& buttons, const std::string& answer, bool terminal);
// The questions asked so far on the calling thread, nested ones included.
unsigned QuestionsAsked();

}  // namespace platform::ui
