#include "platform/ui/ui.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/files/fs.h"
#include "platform/files/paths.h"
#include "platform/system/text.h"
#include "platform/ui/app.h"
#include "platform/ui/ui_backend.h"

namespace platform {
namespace {

std::string Escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c; break;
        }
    }
    return out;
}

// The questions of the process. The end of the session and the close requests from other
// processes: a change wakes every loop, so that a question waiting in one sees it. Questions of
// several threads are asked at once; only the terminal takes them in turn (ui_headless.cpp).
struct Questions {
    std::atomic<bool> ended{false};
    std::atomic<unsigned> closeRequests{0};
};
Questions& AllQuestions() {
    static auto* questions = new Questions;  // never destroyed: threads may ask while it ends
    return *questions;
}

// What Escape and the close box choose: Cancel, else No, else the default button. A box that
// nobody can answer gives the same.
std::size_t EscapeButton(const std::vector<ui::BoxButton>& buttons, std::size_t def) {
    for (int id : {IDCANCEL, IDNO}) {
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            if (buttons[i].id == id) return i;
        }
    }
    return def;
}

// Questions asked on this thread, nested ones included: a question whose wait ran another one
// shows itself again.
thread_local unsigned tQuestions = 0;

}  // namespace

namespace ui {

std::vector<BoxButton> ButtonsOf(unsigned flags) {
    switch (flags & 0xF) {
    case MB_OKCANCEL: return {{"OK", IDOK}, {"CANCEL", IDCANCEL}};
    case MB_ABORTRETRYIGNORE: return {{"ABORT", IDABORT}, {"RETRY", IDRETRY}, {"IGNORE", IDIGNORE}};
    case MB_YESNOCANCEL: return {{"YES", IDYES}, {"NO", IDNO}, {"CANCEL", IDCANCEL}};
    case MB_YESNO: return {{"YES", IDYES}, {"NO", IDNO}};
    case MB_RETRYCANCEL: return {{"RETRY", IDRETRY}, {"CANCEL", IDCANCEL}};
    case MB_CANCELTRYCONTINUE:
        return {{"CANCEL", IDCANCEL}, {"TRYAGAIN", IDTRYAGAIN}, {"CONTINUE", IDCONTINUE}};
    default: return {{"OK", IDOK}};
    }
}

int MatchButton(const std::vector<BoxButton>& buttons, const std::string& answer, bool terminal) {
    const std::string a = AsciiUpper(TrimBlanks(answer));
    if (a.empty()) return -1;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (a == buttons[i].name) return static_cast<int>(i);
    }
    char* end = nullptr;
    const long n = std::strtol(a.c_str(), &end, 10);
    if (end && *end == '\0') {
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            if (terminal ? n == static_cast<long>(i + 1) : n == buttons[i].id) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    if (terminal && a.size() == 1) {
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            if (a[0] == buttons[i].name[0]) return static_cast<int>(i);
        }
    }
    return -1;
}

unsigned QuestionsAsked() { return tQuestions; }

}  // namespace ui

const char* SourceWord(AnswerSource source) {
    switch (source) {
    case AnswerSource::Script: return "script";
    case AnswerSource::Terminal: return "terminal";
    case AnswerSource::Desktop: return "desktop";
    case AnswerSource::Default: return "default";
    case AnswerSource::Unshown: return "unshown";
    case AnswerSource::Ended: return "ended";
    case AnswerSource::Closed: return "closed";
    }
    return "unshown";
}

bool AppendJournal(std::initializer_list<std::string_view> fields) {
    std::string line;
    bool first = true;
    for (std::string_view f : fields) {
        if (!first) line += '\t';
        first = false;
        line += Escape(f);
    }
    line += '\n';
    const std::string path = PlatformFolder("ui") + "/journal.txt";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = fs::WriteAll(fd, line);
    close(fd);
    return ok;
}

bool TakeScriptAnswer(std::string& answer, const std::function<bool(const std::string&)>& fits) {
    const std::string dir = PlatformRoot() + "/ui";
    const std::string path = dir + "/script.txt";
    if (!fs::Exists(path)) return false;
    // The lock is a file of its own that is never replaced: the script itself is replaced by
    // rename, and a lock on a replaced file would guard nothing.
    const int lock = open((dir + "/script.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return false;
    bool found = false;
    if (flock(lock, LOCK_EX) == 0) {
        std::string data;
        if (fs::ReadFile(path, data)) {
            std::size_t pos = 0;
            while (pos < data.size()) {
                std::size_t end = data.find('\n', pos);
                const std::size_t next = end == std::string::npos ? data.size() : end + 1;
                if (end == std::string::npos) end = data.size();
                const std::string line = TrimBlanks(std::string_view(data).substr(pos, end - pos));
                pos = next;
                if (line.empty() || line[0] == '#') continue;
                // An answer for another question stays in place for it.
                if (!fits || fits(line)) {
                    answer = line;
                    found = true;
                }
                break;
            }
            // The rest goes to a new file that replaces the script whole: a process ended
            // half-way leaves the old script, never an empty or a cut one. When it cannot be
            // written the answer stays too.
            const std::string temporary = path + ".tmp";
            if (found && (!fs::WriteFile(temporary, std::string_view(data).substr(pos)) ||
                          std::rename(temporary.c_str(), path.c_str()) != 0)) {
                fs::RemoveFile(temporary);
                found = false;
            }
        }
        flock(lock, LOCK_UN);
    }
    close(lock);
    return found;
}

bool TerminalAnswersQuestions() {
    if (AllQuestions().ended.load()) return false;
    if (!isatty(STDIN_FILENO) || !isatty(STDERR_FILENO)) return false;
    // In the foreground only: a background copy that read the terminal would be stopped.
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground > 0 && foreground == getpgrp();
}

void InterruptQuestions() {
    AllQuestions().closeRequests.fetch_add(1);
    ui::WakeAllQueues();
}

bool QuestionsEnded() { return AllQuestions().ended.load(); }

unsigned CloseRequestCount() { return AllQuestions().closeRequests.load(); }

void EndQuestions() {
    AllQuestions().ended.store(true);
    ui::WakeAllQueues();
}

BoxAnswer AskMessageBox(std::string_view text, std::string_view caption, unsigned flags) {
    // Taken first: a close request that comes while this one waits for its turn on the terminal
    // still closes it.
    Questions& questions = AllQuestions();
    const unsigned closes = questions.closeRequests.load();
    ++tQuestions;
    // The crash box's own rule: nobody to answer it takes its default button (restart).
    const bool unansweredDefault = (flags & MB_UNANSWERED_DEFAULT) != 0;
    flags &= ~MB_UNANSWERED_DEFAULT;
    ui::BoxQuestion question{text, caption, flags, ui::ButtonsOf(flags)};
    question.defaultButton = (flags >> 8) & 0xF;
    if (question.defaultButton >= question.buttons.size()) question.defaultButton = 0;
    question.escapeButton = EscapeButton(question.buttons, question.defaultButton);
    // The answer policy: nobody answering counts as the user's Escape.
    question.unanswered = question.escapeButton;
    question.closes = closes;

    ui::BoxReply reply{question.unanswered, AnswerSource::Unshown};
    std::string answer;
    ui::MessageQueue* queue = ui::CurrentQueueIfAny();
    if (TakeScriptAnswer(answer, [&](const std::string& a) {
            return ui::MatchButton(question.buttons, a, false) >= 0;
        })) {
        reply = {static_cast<std::size_t>(ui::MatchButton(question.buttons, answer, false)),
                 AnswerSource::Script};
    } else if (questions.ended.load()) {
        reply.source = AnswerSource::Ended;
    } else if (questions.closeRequests.load() != closes || (queue && queue->QuitPending())) {
        // Asked while the thread's loop is to end: a box can no longer be shown.
        reply.source = AnswerSource::Closed;
    } else {
        reply = ui::CurrentBackend().AskBox(question);
        if (!Answered(reply.source) || reply.button >= question.buttons.size())
            reply.button = question.unanswered;
    }
    if (unansweredDefault && reply.source == AnswerSource::Unshown)
        reply.button = question.defaultButton;

    std::string names;
    for (const ui::BoxButton& b : question.buttons) {
        if (!names.empty()) names += ',';
        names += b.name;
    }
    char flagText[16];
    std::snprintf(flagText, sizeof flagText, "0x%08X", flags);
    const ui::BoxButton& result = question.buttons[reply.button];
    AppendJournal(
        {"messagebox", caption, text, flagText, names, result.name, SourceWord(reply.source)});
    return {result.id, reply.source};
}

int MessageBox(std::string_view text, std::string_view caption, unsigned flags) {
    return AskMessageBox(text, caption, flags).id;
}

int MessageBox(std::u16string_view text, std::u16string_view caption, unsigned flags) {
    return MessageBox(Utf16ToUtf8(text), Utf16ToUtf8(caption), flags);
}

}  // namespace platform
