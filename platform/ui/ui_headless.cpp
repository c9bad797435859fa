// The headless form of the user interface: nothing is drawn; a question is asked on the
// terminal when the program runs in its foreground there (platform/ui/ui.h), else nobody can answer
// it; the message pump waits on the thread's queue and the descriptors it is given.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files/fs.h"
#include "platform/thread_annotations.h"
#include "platform/ui/app.h"
#include "platform/ui/dialog.h"
#include "platform/ui/pump.h"
#include "platform/ui/ui_backend.h"

namespace platform::ui {
namespace {

bool Blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

enum class Line { Read, EndOfInput, Ended, Closed, Again };

// One line from the terminal (without its end), while the thread's messages run. Ended or
// Closed when the end of the session or a close request came first; Again when a message asked
// a question of its own meanwhile. Bytes after the line end stay in `pending` for the next
// question.
Line ReadTerminalLine(std::string& pending, std::string& line, unsigned closes) {
    for (;;) {
        const std::size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return Line::Read;
        }
        const unsigned asked = QuestionsAsked();
        auto stop = [&] { return QuestionsEnded() || CloseRequestCount() != closes; };
        PumpRules rules;
        rules.done = [&] { return stop() || QuestionsAsked() != asked || Readable(STDIN_FILENO); };
        rules.endOnCloseRequest = true;
        const int input = STDIN_FILENO;
        rules.fds = {&input, 1};
        const PumpEnd loop = Pump(rules);
        if (QuestionsEnded()) return Line::Ended;
        if (loop.why != PumpEnd::Done || stop()) return Line::Closed;
        if (QuestionsAsked() != asked) return Line::Again;
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            line = pending;
            pending.clear();
            return line.empty() ? Line::EndOfInput : Line::Read;
        }
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

BoxReply AskTerminal(const BoxQuestion& q, std::string& pending) {
    for (int attempt = 0; attempt < 3;) {
        std::string prompt = "\n[" + std::string(q.caption) + "]\n" + std::string(q.text) + "\n";
        for (std::size_t i = 0; i < q.buttons.size(); ++i)
            prompt += "  " + std::to_string(i + 1) + ") " + q.buttons[i].name;
        prompt += "   (Enter: " + std::string(q.buttons[q.defaultButton].name) + ")\n> ";
        fs::WriteAll(STDERR_FILENO, prompt);
        std::string line;
        switch (ReadTerminalLine(pending, line, q.closes)) {
        case Line::Ended:
        case Line::Closed: {
            fs::WriteAll(STDERR_FILENO, "\n");
            const bool ended = QuestionsEnded();
            return {q.unanswered, ended ? AnswerSource::Ended : AnswerSource::Closed};
        }
        case Line::Again: continue;  // shown again below the other question
        case Line::EndOfInput: return {q.defaultButton, AnswerSource::Terminal};
        case Line::Read: break;
        }
        if (Blank(line)) return {q.defaultButton, AnswerSource::Terminal};
        const int i = MatchButton(q.buttons, line, true);
        if (i >= 0) return {static_cast<std::size_t>(i), AnswerSource::Terminal};
        ++attempt;
    }
    return {q.defaultButton, AnswerSource::Terminal};
}

// A dialog on the terminal is a message box with its OK and Cancel buttons and its texts.
class TerminalDialogView : public DialogView {
public:
    explicit TerminalDialogView(Dialog& dialog) : dialog_(dialog) {}
    void SetText(int, const std::string&) override {}
    void SetEnabled(int, bool) override {}
    void ListChanged(int) override {}
    Press WaitForPress(const std::function<bool()>&) override {
        if (!TerminalAnswersQuestions() || !dialog_.Pressable(IDOK)) return {};
        const bool cancel = dialog_.Pressable(IDCANCEL);
        unsigned flags = cancel ? MB_OKCANCEL : MB_OK;
        if (cancel && dialog_.DefaultButton() == IDCANCEL) flags |= MB_DEFBUTTON2;
        const BoxAnswer box = AskMessageBox(dialog_.Render(), dialog_.Caption(), flags);
        if (box.source == AnswerSource::Ended || box.source == AnswerSource::Closed)
            return {0, box.source};
        return {box.id == IDCANCEL && cancel ? IDCANCEL : IDOK, AnswerSource::Terminal};
    }

private:
    Dialog& dialog_;
};

class Headless : public Backend {
public:
    void Wait(MessageQueue& queue, std::span<const int> fds) override {
        std::vector<pollfd> p{{queue.WakeDescriptor(), POLLIN, 0}};
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        // A queue without its descriptor (none could be made) is looked at every 100 ms.
        const int timeout = queue.WakeDescriptor() < 0 ? 100 : -1;
        while (::poll(p.data(), p.size(), timeout) < 0 && errno == EINTR) {}
    }
    BoxReply AskBox(const BoxQuestion& q) override {
        if (!TerminalAnswersQuestions()) return {q.unanswered, AnswerSource::Unshown};
        // Two questions never share the terminal: one thread's at a time; one that a message of
        // the waiting question asks on the same thread (a menu command) goes on at once.
        RecursiveMutexLock lock(terminal_);
        // What came while this one waited for its turn.
        if (QuestionsEnded()) return {q.unanswered, AnswerSource::Ended};
        MessageQueue* queue = CurrentQueueIfAny();
        if (CloseRequestCount() != q.closes || (queue && queue->QuitPending()))
            return {q.unanswered, AnswerSource::Closed};
        if (!TerminalAnswersQuestions()) return {q.unanswered, AnswerSource::Unshown};
        return AskTerminal(q, terminalBytes_);
    }
    std::unique_ptr<DialogView> OpenDialog(Dialog& dialog) override {
        return std::make_unique<TerminalDialogView>(dialog);
    }
    int PopupMenu(unsigned, AnswerSource& source) override {
        // No terminal form: nothing is chosen, as when the user clicks elsewhere.
        source = AnswerSource::Default;
        return 0;
    }
    void Present(unsigned) override {}
    void NotifyIcon(unsigned, const NotifyIconData&) override {}

private:
    RecursiveMutex terminal_;
    // Read from the terminal past the last answer.
    std::string terminalBytes_ GUARDED_BY(terminal_);
};

}  // namespace

Backend& HeadlessBackend() {
    static Headless* headless = new Headless;  // kept: other threads may still ask while ending
    return *headless;
}

}  // namespace platform::ui
