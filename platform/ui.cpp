#include "platform/ui.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/app.h"
#include "platform/desktop.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace platform {
namespace {

struct Button {
    const char* name;
    int id;
};

std::vector<Button> ButtonsOf(unsigned flags) {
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

std::string Trim(std::string_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return std::string(s.substr(b, e - b));
}

std::string Upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// Index of the button an answer names, or -1. Terminal answers may also be a first letter or the
// position in the list.
int Match(const std::vector<Button>& buttons, const std::string& answer, bool terminal) {
    const std::string a = Upper(Trim(answer));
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

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The end of the session, for the questions: a flag, and a pipe that wakes a question waiting on
// the terminal.
std::atomic<bool> gQuestionsEnded{false};
std::once_flag gEndPipeMade;
int gEndPipe[2] = {-1, -1};

int EndPipe() {
    std::call_once(gEndPipeMade, [] {
        if (pipe2(gEndPipe, O_CLOEXEC | O_NONBLOCK) != 0) gEndPipe[0] = gEndPipe[1] = -1;
    });
    return gEndPipe[0];
}

// Close requests from other processes: counted, so that a question sees one that came while it
// waited, and a descriptor that wakes the wait.
std::atomic<unsigned> gCloseRequests{0};
std::once_flag gCloseWakeMade;
int gCloseWake = -1;

int CloseWake() {
    std::call_once(gCloseWakeMade, [] { gCloseWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
    return gCloseWake;
}

// Questions asked on this thread, nested ones included: a question whose wait ran another one
// shows itself again.
thread_local unsigned tQuestions = 0;

// What a box that cannot be shown gives: Cancel, else No, else its default button.
int Unshown(const std::vector<Button>& buttons, int def) {
    for (int id : {IDCANCEL, IDNO}) {
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            if (buttons[i].id == id) return static_cast<int>(i);
        }
    }
    return def;
}

constexpr int kEnded = -2;
constexpr int kClosed = -3;
constexpr int kAgain = -4;

// Runs the messages waiting for the calling thread, as a modal loop does. False when the
// question must close: the thread's loop is to end (WM_QUIT, posted again for that loop), or a
// close request reached one of its windows.
bool RunWaitingMessages(ui::MessageQueue& queue) {
    queue.DrainWake();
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

// One line from the terminal (without its end), waiting for the end of the session and for close
// requests too, while the thread's messages run. kEnded or kClosed when one of those came first;
// kAgain when a message asked a question of its own meanwhile; -1 at the end of input; else 0.
// Bytes after the line end are kept for the next question.
int ReadTerminalLine(std::string& line, unsigned closes) {
    static std::string pending;
    ui::MessageQueue* queue = ui::CurrentQueueIfAny();
    for (;;) {
        const std::size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return 0;
        }
        if (gQuestionsEnded.load()) return kEnded;
        if (gCloseRequests.load() != closes) return kClosed;
        if (queue) {
            const unsigned asked = tQuestions;
            if (!RunWaitingMessages(*queue)) return kClosed;
            if (tQuestions != asked) return kAgain;
        }
        pollfd p[4] = {{STDIN_FILENO, POLLIN, 0},
                       {EndPipe(), POLLIN, 0},
                       {CloseWake(), POLLIN, 0},
                       {queue ? queue->WakeDescriptor() : -1, POLLIN, 0}};
        if (poll(p, 4, -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (p[1].revents != 0 || gQuestionsEnded.load()) return kEnded;
        if (p[2].revents != 0) {
            std::uint64_t count = 0;
            (void)!read(p[2].fd, &count, sizeof count);
        }
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[256];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            line = pending;
            pending.clear();
            return line.empty() ? -1 : 0;
        }
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

// The chosen button's index, or kEnded / kClosed.
int AskTerminal(std::string_view text, std::string_view caption, const std::vector<Button>& buttons,
                int def, unsigned closes) {
    for (int attempt = 0; attempt < 3;) {
        std::string prompt = "\n[" + std::string(caption) + "]\n" + std::string(text) + "\n";
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            prompt += "  " + std::to_string(i + 1) + ") " + buttons[i].name;
        }
        prompt +=
            "   (Enter: " + std::string(buttons[static_cast<std::size_t>(def)].name) + ")\n> ";
        WriteAll(STDERR_FILENO, prompt);
        std::string line;
        const int read = ReadTerminalLine(line, closes);
        if (read == kEnded || read == kClosed) return read;
        if (read == kAgain) continue;  // shown again below the other question
        if (read < 0) return def;
        if (Trim(line).empty()) return def;
        const int i = Match(buttons, line, true);
        if (i >= 0) return i;
        ++attempt;
    }
    return def;
}

// Several threads ask one at a time, in the order asked; a question that the wait of another
// one runs on the same thread (a menu command) goes on at once.
std::recursive_mutex gBoxMutex;

}  // namespace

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
    const bool ok = WriteAll(fd, line);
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
                const std::string line = Trim(std::string_view(data).substr(pos, end - pos));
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
    if (gQuestionsEnded.load()) return false;
    if (!isatty(STDIN_FILENO) || !isatty(STDERR_FILENO)) return false;
    // In the foreground only: a background copy that read the terminal would be stopped.
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground > 0 && foreground == getpgrp();
}

void InterruptQuestions() {
    gCloseRequests.fetch_add(1);
    if (const int fd = CloseWake(); fd >= 0) {
        const std::uint64_t one = 1;
        (void)!write(fd, &one, sizeof one);
    }
    desktop::Wake();
}

bool QuestionsEnded() { return gQuestionsEnded.load(); }

unsigned CloseRequestCount() { return gCloseRequests.load(); }

void EndQuestions() {
    gQuestionsEnded.store(true);
    EndPipe();
    if (const int fd = gEndPipe[1]; fd >= 0) {
        const char byte = 1;
        const ssize_t n = write(fd, &byte, 1);
        (void)n;  // the pipe stays readable: one byte is enough
    }
    desktop::Wake();
}

BoxAnswer AskMessageBox(std::string_view text, std::string_view caption, unsigned flags) {
    // Taken before the lock: a close request that comes while another thread's question holds
    // it still closes this one.
    const unsigned closes = gCloseRequests.load();
    std::lock_guard<std::recursive_mutex> lock(gBoxMutex);
    ++tQuestions;
    const bool unansweredDefault = (flags & MB_UNANSWERED_DEFAULT) != 0;
    flags &= ~MB_UNANSWERED_DEFAULT;
    const std::vector<Button> buttons = ButtonsOf(flags);
    int def = static_cast<int>((flags >> 8) & 0xF);
    if (def >= static_cast<int>(buttons.size())) def = 0;

    int chosen = Unshown(buttons, def);
    const char* source = "unshown";
    std::string answer;
    ui::MessageQueue* queue = ui::CurrentQueueIfAny();
    if (TakeScriptAnswer(answer,
                         [&](const std::string& a) { return Match(buttons, a, false) >= 0; })) {
        chosen = Match(buttons, answer, false);
        source = "script";
    } else if (gQuestionsEnded.load()) {
        source = "ended";
    } else if (gCloseRequests.load() != closes || (queue && queue->QuitPending())) {
        // Asked while the thread's loop is to end: a box can no longer be shown.
        source = "closed";
    } else if (desktop::Active()) {
        // Enter chooses the default button; Escape and the close box what a box that cannot be
        // shown gives (Cancel, else No).
        const char* why = "closed";
        const int id =
            desktop::AskBox(text, caption, flags, buttons[static_cast<std::size_t>(def)].id,
                            buttons[static_cast<std::size_t>(chosen)].id, closes, why);
        for (std::size_t i = 0; i < buttons.size() && id != 0; ++i)
            if (buttons[i].id == id) chosen = static_cast<int>(i);
        source = id != 0 ? "desktop" : why;
    } else if (TerminalAnswersQuestions()) {
        const int asked = AskTerminal(text, caption, buttons, def, closes);
        if (asked >= 0) {
            chosen = asked;
            source = "terminal";
        } else {
            WriteAll(STDERR_FILENO, "\n");
            source = asked == kEnded ? "ended" : "closed";
        }
    }
    if (unansweredDefault && std::string_view(source) == "unshown") chosen = def;

    std::string names;
    for (const Button& b : buttons) {
        if (!names.empty()) names += ',';
        names += b.name;
    }
    char flagText[16];
    std::snprintf(flagText, sizeof flagText, "0x%08X", flags);
    const Button& result = buttons[static_cast<std::size_t>(chosen)];
    AppendJournal({"messagebox", caption, text, flagText, names, result.name, source});
    return {result.id, source};
}

int MessageBox(std::string_view text, std::string_view caption, unsigned flags) {
    return AskMessageBox(text, caption, flags).id;
}

int MessageBox(std::u16string_view text, std::u16string_view caption, unsigned flags) {
    return MessageBox(Utf16ToUtf8(text), Utf16ToUtf8(caption), flags);
}

}  // namespace platform
