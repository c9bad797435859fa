#pragma once
// The headless user interface: nothing is drawn. What would be shown is appended to a journal,
// and every modal question is answered from a script, else on the terminal; a question that
// nobody can answer is answered as a box that cannot be shown: Cancel, else No, else its only
// button (a message box with MB_UNANSWERED_DEFAULT: its default button).
//
// Files, under the platform root (platform/files/paths.h):
//
// ui/journal.txt: appended, UTF-8, one event per line ending in LF; fields are separated by TAB,
//   and inside a field "\", TAB, LF and CR are written as "\\", "\t", "\n" and "\r". The first
//   field names the kind of event. A message box is
//     messagebox TAB caption TAB text TAB flags TAB buttons TAB answer TAB source
//   flags as "0x%08X"; buttons as a comma list ("OK,CANCEL"); answer is the chosen button's name;
//   source (AnswerSource) is "script", "terminal", "desktop" (a window of the desktop form,
//   platform/ui/desktop.h), "unshown" (nobody could answer), "ended" (the session ended
//   before an answer) or "closed" (a close request from another process came first, or the
//   asking thread's message loop was to end).
//   Each event is one write, so several processes can share the journal.
//
// ui/script.txt: answers, consumed from the top, one per modal question: the first line that is
//   neither blank nor starts with "#" is taken when it answers the question, and the file is
//   replaced by one without it; an answer that fits none of the question's buttons stays for the
//   question it was meant for, and the question goes on as without a script. Several processes
//   can share one script: each take holds an exclusive lock of ui/script.lock, and the script
//   is replaced by rename, so it is never seen empty or cut. A message box answer is a button
//   name (OK, CANCEL, ABORT, RETRY, IGNORE, YES, NO, TRYAGAIN, CONTINUE; any case) or a button's
//   numeric id. Spaces and a CR before the line end are ignored.
//
// Without a script answer, with stdin and stderr a terminal and the process in its foreground
// process group, the box is printed on stderr and a button is read from stdin (its name, its
// first letter or its number in the list); an empty line or the end of input takes the default
// button. While it waits, the messages of the asking thread run as in any modal loop
// (platform/ui/pump.h: the menu stays usable; a question that one of them asks is shown below and
// answered first). A box waiting on the terminal is answered as one that cannot be shown once the
// session ends (EndQuestions; every later box without a script answer too), once another
// process's close request reaches this process (InterruptQuestions), and once a message of its
// wait is such a request or the end of the thread's loop.
//
// The desktop form (platform/ui/desktop.h) asks in a window in place of the terminal
// (platform/ui/ui_backend.h).
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// Buttons (low four bits), icon (next four) and default button (next four) of a message box.
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;
constexpr unsigned MB_ABORTRETRYIGNORE = 0x2;
constexpr unsigned MB_YESNOCANCEL = 0x3;
constexpr unsigned MB_YESNO = 0x4;
constexpr unsigned MB_RETRYCANCEL = 0x5;
constexpr unsigned MB_CANCELTRYCONTINUE = 0x6;
constexpr unsigned MB_ICONERROR = 0x10;
constexpr unsigned MB_ICONQUESTION = 0x20;
constexpr unsigned MB_ICONWARNING = 0x30;
constexpr unsigned MB_ICONINFORMATION = 0x40;
constexpr unsigned MB_DEFBUTTON1 = 0x000;
constexpr unsigned MB_DEFBUTTON2 = 0x100;
constexpr unsigned MB_DEFBUTTON3 = 0x200;
// When nobody can answer the box ("unshown"), its default
// button stands instead of Cancel or No. Only the crash box has it: an unattended program must
// still restart after a fault. Neither shown nor journalled with the flags.
constexpr unsigned MB_UNANSWERED_DEFAULT = 0x80000000;

// Results: the button chosen.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDTRYAGAIN = 10;
constexpr int IDCONTINUE = 11;

// Who answered a question (the journal's source field, SourceWord).
enum class AnswerSource {
    Script,    // the script
    Terminal,  // the user, on the terminal
    Desktop,   // the user, in a window or menu of the desktop form
    Default,   // a menu that nobody chose from (nothing chosen)
    Unshown,   // nobody could answer
    Ended,     // the session ended first
    Closed,    // a close request came first, or the thread's loop was to end
};
const char* SourceWord(AnswerSource source);
// Whether someone chose the answer (the script or the user).
inline bool Answered(AnswerSource source) {
    return source == AnswerSource::Script || source == AnswerSource::Terminal ||
           source == AnswerSource::Desktop;
}

// Shows a message box (text and caption in UTF-8) and returns the button chosen.
int MessageBox(std::string_view text, std::string_view caption, unsigned flags);
// The same, with who answered.
struct BoxAnswer {
    int id = 0;
    AnswerSource source = AnswerSource::Unshown;
};
BoxAnswer AskMessageBox(std::string_view text, std::string_view caption, unsigned flags);
// The same with UTF-16 texts.
int MessageBox(std::u16string_view text, std::u16string_view caption, unsigned flags);

// The end of the session (any thread): see above. It stays in force for the rest of the process.
void EndQuestions();
// A close request from another process (any thread): the questions waiting now are answered as
// boxes that cannot be shown; later ones are asked as usual.
void InterruptQuestions();
// For the waits of the questions: whether the session ended, and the close requests so far.
bool QuestionsEnded();
unsigned CloseRequestCount();
// Whether a question would now be asked on the terminal (the conditions above).
bool TerminalAnswersQuestions();

// Building blocks for the other modal parts of the interface.
// Appends one event (its fields joined by TAB, escaped as above) to the journal.
bool AppendJournal(std::initializer_list<std::string_view> fields);
// Takes the next answer from the script when `fits` (if given) accepts it; false when there is
// none, when it is meant for another question, or when the script cannot be rewritten.
bool TakeScriptAnswer(std::string& answer,
                      const std::function<bool(const std::string&)>& fits = nullptr);

}  // namespace platform
