/*
 * Chooses the input backend from the "input" setting and implements InputDeviceWatch. A watch's
 * State holds an inotify descriptor on the device folder and on its parent, plus an eventfd. Open
 * creates both and registers the eventfd in a global set; NotifyInputWatches writes to that set,
 * and the destructor removes the eventfd from it under watchesMutex. Wait and Changed both go
 * through Take, which polls the two descriptors and turns inotify events into a yes-or-no change.
 */
#include "platform/input/input.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

#include "platform/files/fs.h"
#include "platform/files/paths.h"
#include "platform/files/settings.h"
#include "platform/input/input_backends.h"

namespace platform {

namespace {
const char DEVICE_FOLDER[] = "/dev/input";
}  // namespace

bool Guid::IsZero() const { return *this == Guid{}; }

std::string GuidText(const Guid& g) {
    char text[40];
    // Eight, four, four, four and twelve hex digits plus braces and dashes make 38 characters, so
    // the NUL fits in 40.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1,
                  g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                  g.data4[5], g.data4[6], g.data4[7]);
    return text;
}

bool ScriptedInputSelected() { return SettingText(Setting::kInput) == "script"; }

int CreateInputInterface(std::unique_ptr<InputInterface>& out) {
    if (ScriptedInputSelected()) return CreateScriptedInterface(out);
    return CreateEvdevInterface(out, DEVICE_FOLDER);
}

// ---------------------------------------------------------------------------------------------
// Device watch: inotify on the device folder (or on its parent until the folder exists), and an
// eventfd that Stop and the script's steps write to.

struct InputDeviceWatch::State {
    std::string folder;
    std::string prefix;  // names that count: "event..." nodes, or the script file
    bool exact = false;  // prefix is the whole name
    int inotifyFd = -1;
    int wakeFd = -1;
    int folderWd = -1;
    int parentWd = -1;
    std::atomic<bool> stopped{false};

    // With prefix "event", "event7" counts and "mouse0" does not; with exact set, only the whole
    // name matches.
    bool Counts(const char* name) const {
        std::string n = name;
        return exact ? n == prefix : n.compare(0, prefix.size(), prefix) == 0;
    }
    void WatchFolder() {
        // Fails, leaving -1, while the folder is missing; IN_ONLYDIR makes it fail too when the
        // path is not a folder.
        folderWd = ::inotify_add_watch(inotifyFd, folder.c_str(),
                                       IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM |
                                           IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR);
    }
    // Waits up to timeoutMs (-1: without end) for a change; true when one came, false on the
    // time limit or Stop.
    bool Take(int timeoutMs) {
        if (inotifyFd < 0 || wakeFd < 0) return false;
        while (!stopped) {
            pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            // With timeout -1 the loop goes on past events that do not count, so Wait returns only
            // on a counting change, a poll error or Stop; with 0 it polls once.
            int n = ::poll(fds, 2, timeoutMs);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bool changed = false;
            if (fds[1].revents) {
                // Reading the eventfd resets its counter to zero, so several wake-ups before this
                // read count as one change.
                std::uint64_t count = 0;
                (void)!::read(wakeFd, &count, sizeof count);
                if (stopped) return false;
                changed = true;
            }
            if (fds[0].revents && TakeEvents()) changed = true;
            if (changed || timeoutMs == 0) return changed;
        }
        return false;
    }
    // Reads what is pending; true when something that counts happened.
    bool TakeEvents() {
        alignas(inotify_event) char buffer[4096];
        bool changed = false;
        for (;;) {
            ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // The descriptor is non-blocking: once the queue is drained, the read fails with
            // EAGAIN and the collected answer is returned.
            if (n <= 0) return changed;
            for (char* p = buffer; p < buffer + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                p += sizeof(inotify_event) + e->len;
                if (e->mask & IN_Q_OVERFLOW) changed = true;
                if (e->wd == folderWd && (e->mask & IN_IGNORED)) {
                    folderWd = -1;  // the folder went; the parent's watch sees it come back
                    changed = true;
                } else if (e->wd == folderWd && e->len > 0 && Counts(e->name)) {
                    changed = true;
                } else if (e->wd == parentWd && e->len > 0 && folderWd < 0) {
                    WatchFolder();
                    changed = changed || folderWd >= 0;
                }
            }
        }
    }
};

namespace {
std::mutex watchesMutex;
std::set<int> watchWakeFds;
}  // namespace

void NotifyInputWatches() {
    std::lock_guard<std::mutex> lock(watchesMutex);
    // The eventfds are non-blocking, so a write never waits; a watch's next Take then sees a
    // change.
    for (int fd : watchWakeFds) {
        std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
}

InputDeviceWatch::InputDeviceWatch(std::string folder) : state_(std::make_unique<State>()) {
    // An empty folder is resolved by the setting as read now; a later change of "input" does not
    // move an existing watch.
    if (!folder.empty()) {
        state_->folder = folder;
        state_->prefix = "event";
    } else if (ScriptedInputSelected()) {
        state_->folder = PlatformFolder("input");
        state_->prefix = "script.txt";
        state_->exact = true;
    } else {
        state_->folder = DEVICE_FOLDER;
        state_->prefix = "event";
    }
}

InputDeviceWatch::InputDeviceWatch(std::string folder, std::string name)
    : state_(std::make_unique<State>()) {
    state_->folder = std::move(folder);
    state_->prefix = std::move(name);
    state_->exact = true;
}

InputDeviceWatch::~InputDeviceWatch() {
    Stop();
    // The descriptor is removed under the lock before it is closed, so NotifyInputWatches never
    // writes to a closed descriptor number.
    std::lock_guard<std::mutex> lock(watchesMutex);
    watchWakeFds.erase(state_->wakeFd);
    if (state_->inotifyFd >= 0) ::close(state_->inotifyFd);
    if (state_->wakeFd >= 0) ::close(state_->wakeFd);
}

bool InputDeviceWatch::Open() {
    State& s = *state_;
    if (s.inotifyFd >= 0) return true;
    s.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s.inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (s.wakeFd < 0 || s.inotifyFd < 0) return false;
    const std::string parent = fs::ParentPath(s.folder);
    s.parentWd = ::inotify_add_watch(s.inotifyFd, parent.empty() ? "/" : parent.c_str(),
                                     IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    s.WatchFolder();
    // Succeeds with only the parent watched, so a missing device folder is picked up once it is
    // created; Watching stays false until then.
    if (s.folderWd < 0 && s.parentWd < 0) return false;
    std::lock_guard<std::mutex> lock(watchesMutex);
    watchWakeFds.insert(s.wakeFd);
    return true;
}

bool InputDeviceWatch::Wait() { return state_->Take(-1); }

bool InputDeviceWatch::Changed() { return state_->Take(0); }

bool InputDeviceWatch::Watching() const { return state_->inotifyFd >= 0 && state_->folderWd >= 0; }

void InputDeviceWatch::Stop() {
    State& s = *state_;
    // Set before the wake so that a woken Take sees it; it is never cleared, so after Stop every
    // Wait and Changed returns false.
    s.stopped = true;
    if (s.wakeFd >= 0) {
        std::uint64_t one = 1;
        (void)!::write(s.wakeFd, &one, sizeof one);
    }
}

}  // namespace platform
