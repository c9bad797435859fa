/*
 * Keeps this process's notification icons in one locked list, journals each add, change and
 * delete, and passes the change to the current backend outside the lock. The first add starts a
 * ControlWatch thread that waits on inotify for the ui folder and on an eventfd for its stop. Each
 * time the control file is written, the thread takes the file, turns its lines into click or
 * command messages for the newest icon and posts them to that icon's window. Deleting the last
 * icon takes the watch out under the lock, then stops and frees it after the backend call.
 */
#include "platform/ui/notifyicon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files/fs.h"
#include "platform/files/paths.h"
#include "platform/process/fault.h"
#include "platform/system/text.h"
#include "platform/thread_annotations.h"
#include "platform/ui/app.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_backend.h"

namespace platform::ui {
namespace {

constexpr char kControlName[] = "control.txt";

// Eight hex digits after "0x", as the journal's flags field: 0x10 gives "0x00000010". Ten
// characters plus the terminator fit the buffer.
std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The view built from a bare pointer ends at the field's first zero, so only the text before it is
// journalled.
std::string Text(const char16_t* field) { return Utf16ToUtf8(std::u16string_view(field)); }

// Takes the whole control file: renamed away first, so that of several processes one takes
// it, and a writer that comes later makes a new one.
bool TakeControlFile(std::vector<std::string>& requests) {
    const std::string dir = PlatformRoot() + "/ui/";
    const std::string path = dir + kControlName;
    // The pid in the name keeps two processes that each renamed a control file from sharing one
    // taken file.
    const std::string taken = dir + "control." + std::to_string(::getpid()) + ".taken";
    // Fails when there is no control file, as for an event about another process's take; requests
    // stays untouched.
    if (std::rename(path.c_str(), taken.c_str()) != 0) return false;
    std::string data;
    fs::ReadFile(taken, data);
    fs::RemoveFile(taken);
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t end = data.find('\n', pos);
        if (end == std::string::npos) end = data.size();
        std::string line = TrimBlanks(std::string_view(data).substr(pos, end - pos));
        pos = end + 1;
        if (!line.empty() && line[0] != '#') requests.push_back(std::move(line));
    }
    // A file with only blank and "#" lines is still consumed but gives false, so nothing is
    // journalled.
    return !requests.empty();
}

// The messages a request makes for `icon`; false for a request that is not one.
bool Translate(const std::string& request, const NotifyIconData& icon, std::vector<Message>& out) {
    auto mouse = [&](unsigned first, unsigned second) {
        // A mouse request needs NIF_MESSAGE and a nonzero callback message, else it counts as
        // unknown. "click right" on uID 7 with callback 0x8001 pushes 0x8001 twice with wParam 7,
        // lParam 0x0204 then 0x0205.
        if (!(icon.flags & NIF_MESSAGE) || icon.callbackMessage == 0) return false;
        for (unsigned m : {first, second})
            out.push_back({0, icon.callbackMessage, icon.id, static_cast<std::intptr_t>(m)});
        return true;
    };
    if (request == "click" || request == "click left") return mouse(WM_LBUTTONDOWN, WM_LBUTTONUP);
    if (request == "click right") return mouse(WM_RBUTTONDOWN, WM_RBUTTONUP);
    if (request == "doubleclick") return mouse(WM_LBUTTONDBLCLK, WM_LBUTTONUP);
    const std::string prefix = "command ";
    if (request.rfind(prefix, 0) != 0) return false;
    const std::string number = request.substr(prefix.size());
    char* end = nullptr;
    const long id = std::strtol(number.c_str(), &end, 10);
    // Rejects "command " (empty), "command 12x" (end not at the terminator), "command 0" and
    // "command 70000" (over 0xFFFF).
    if (number.empty() || *end != '\0' || id <= 0 || id > 0xFFFF) return false;
    out.push_back({0, WM_COMMAND, static_cast<std::uintptr_t>(id), 0});
    return true;
}

// Takes the control file's requests to the newest icon while this process shows one.
class ControlWatch {
public:
    bool Start() {
        // Both descriptors are non-blocking so the inotify read loop can drain until read fails.
        // On any failure the destructor closes whichever one opened.
        inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (inotifyFd_ < 0 || wakeFd_ < 0) return false;
        const std::string folder = PlatformFolder("ui");
        // IN_CLOSE_WRITE covers a writer closing the file, and IN_MOVED_TO covers a rename into
        // place. Events for other names in the folder are filtered out later.
        if (::inotify_add_watch(inotifyFd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
            return false;
        try {
            thread_ = StartPlatformThread("zavo-control", [this] { Loop(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
    void Stop() {
        // Signalling the eventfd makes the loop's second descriptor readable, so Loop returns and
        // the join below can finish.
        if (wakeFd_ >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(wakeFd_, &one, sizeof one);
        }
        if (!thread_.joinable()) return;
        // The watch only posts messages, so it never deletes an icon itself, unless a fault on
        // its thread runs the restart's shutdown there: that thread never gets back to its loop.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    ~ControlWatch() {
        if (inotifyFd_ >= 0) ::close(inotifyFd_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

private:
    void Loop() {
        // Taken once before waiting, so a file written before the watch existed is not left
        // behind.
        TakeRequests();
        for (;;) {
            pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The wake is checked first, so a stop wins even when a file event is ready at the
            // same time.
            if (fds[1].revents) return;
            if (ControlFileChanged()) TakeRequests();
        }
    }

    bool ControlFileChanged() {
        alignas(inotify_event) char buf[4096];
        bool changed = false;
        for (;;) {
            const ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                // An overflow means events were lost, so it counts as a change. The rename in
                // TakeControlFile then decides whether there was a file.
                if ((e->mask & IN_Q_OVERFLOW) || (e->len && std::string(e->name) == kControlName))
                    changed = true;
                // Each event takes its header plus len bytes of name, padding included.
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return changed;
    }

    void TakeRequests();

    int inotifyFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
};

// The icons of this process in the order added, and the watch while there is one. Never freed:
// windows of static objects remove their icons during static destruction.
struct ShownIcons {
    Mutex lock;
    std::vector<NotifyIconData> icons GUARDED_BY(lock);
    ControlWatch* watch GUARDED_BY(lock) = nullptr;
};
ShownIcons& Shown() {
    static auto* shown = new ShownIcons;
    return *shown;
}

void ControlWatch::TakeRequests() {
    std::vector<std::string> requests;
    if (!TakeControlFile(requests)) return;
    // The newest icon is copied under the lock, so translating and posting run without it.
    NotifyIconData target;
    bool any = false;
    {
        ShownIcons& shown = Shown();
        MutexLock lock(shown.lock);
        if (!shown.icons.empty()) {
            target = shown.icons.back();
            any = true;
        }
    }
    std::vector<Message> batch;
    for (const std::string& r : requests) {
        // With no icon shown, each request is journalled as unknown and dropped, though the file
        // is still consumed.
        const bool known = any && Translate(r, target, batch);
        AppendJournal({"control", r, known ? "posted" : "unknown"});
    }
    // One post for the whole file keeps the requests in file order.
    if (!batch.empty()) PostWindowMessages(target.window, batch);
}

void JournalIcon(const char* what, const NotifyIconData& icon, unsigned flags) {
    AppendJournal({"notifyicon", what, std::to_string(icon.window), std::to_string(icon.id),
                   Hex(flags), Text(icon.tip)});
}

void JournalBalloon(const NotifyIconData& icon) {
    AppendJournal({"balloon", std::to_string(icon.window), std::to_string(icon.id),
                   Hex(icon.infoFlags), Text(icon.infoTitle), Text(icon.info)});
}

// Flags only accumulate. A field is replaced only when the change carries its bit, and whole
// arrays are copied, so no tail of a longer old text stays.
void Merge(NotifyIconData& icon, const NotifyIconData& change) {
    icon.flags |= change.flags;
    if (change.flags & NIF_MESSAGE) icon.callbackMessage = change.callbackMessage;
    if (change.flags & NIF_ICON) icon.icon = change.icon;
    if (change.flags & NIF_TIP) std::copy(std::begin(change.tip), std::end(change.tip), icon.tip);
    if (change.flags & NIF_INFO) {
        std::copy(std::begin(change.info), std::end(change.info), icon.info);
        std::copy(std::begin(change.infoTitle), std::end(change.infoTitle), icon.infoTitle);
        icon.infoFlags = change.infoFlags;
    }
}

}  // namespace

bool ShellNotifyIcon(unsigned message, const NotifyIconData& data) {
    ControlWatch* ended = nullptr;
    NotifyIconData shown;  // what the form shows, copied under the lock
    {
        ShownIcons& all = Shown();
        MutexLock lock(all.lock);
        auto& icons = all.icons;
        // An icon is known by its window and uID together.
        auto it = std::find_if(icons.begin(), icons.end(), [&](const NotifyIconData& i) {
            return i.window == data.window && i.id == data.id;
        });
        switch (message) {
        case NIM_ADD:
            // A duplicate add returns false with no journal line and no backend call.
            if (it != icons.end()) return false;
            icons.push_back(data);
            JournalIcon("add", data, data.flags);
            // On add, a balloon is journalled only with nonempty text. On modify, any NIF_INFO
            // journals one, so an empty one records the removal.
            if ((data.flags & NIF_INFO) && data.info[0]) JournalBalloon(data);
            shown = data;
            // When Start fails the watch is deleted, and the next add tries again.
            if (!all.watch) {
                all.watch = new ControlWatch;
                if (!all.watch->Start()) {
                    delete all.watch;
                    all.watch = nullptr;
                }
            }
            break;
        case NIM_MODIFY:
            if (it == icons.end()) return false;
            Merge(*it, data);
            JournalIcon("modify", *it, data.flags);
            if (data.flags & NIF_INFO) JournalBalloon(*it);
            shown = *it;
            shown.flags = data.flags;  // what this change carries
            break;
        case NIM_DELETE:
            if (it == icons.end()) return false;
            JournalIcon("delete", *it, data.flags);
            shown = *it;
            icons.erase(it);
            // The watch is taken out under the lock, so a later add makes a new one. Stop joins
            // the thread, whose TakeRequests takes this lock, so stopping here would deadlock.
            if (icons.empty()) std::swap(ended, all.watch);
            break;
        default: return false;
        }
    }
    // Outside the lock: the form may wait for the session bus, and the watch and the other
    // threads' changes take the lock meanwhile.
    CurrentBackend().NotifyIcon(message, shown);
    // Stopped after the backend call and outside the lock, for the join above.
    if (ended) {
        ended->Stop();
        delete ended;
    }
    return true;
}

}  // namespace platform::ui
