#pragma once
// Top-level windows that other processes can see: one record file per window under
// <root>/windows, named <pid>.<start time>.<id> after its owner, holding the owner's start
// time, a creation stamp and the title. A record whose process is gone (or whose pid now
// belongs to another process) is no window any more and is removed when met.
#include <functional>
#include <string>
#include <vector>

namespace platform {

struct WindowRef {
    int pid = 0;
    unsigned id = 0;                   // per process, from 1
    unsigned long long startTime = 0;  // of the owning process
    unsigned long long stamp = 0;      // creation order across processes
    std::string title;

    explicit operator bool() const { return pid != 0; }
    bool operator==(const WindowRef& o) const {
        return pid == o.pid && id == o.id && startTime == o.startTime;
    }
};

// Live windows, newest first (the top of the z-order first).
std::vector<WindowRef> EnumWindows();
// The window's title cut to `maxBytes` bytes (at a character boundary).
std::string GetWindowText(const WindowRef& w, std::size_t maxBytes = 255);
int GetWindowProcessId(const WindowRef& w);

// The record file that stands for a window (for tests and diagnostics).
std::string WindowRecordPath(const WindowRef& w);

// Publishes a window of this process; returns its id (0 when the record cannot be written).
unsigned RegisterTopLevelWindow(const std::string& title);
// Removes the record of a window of this process.
void UnregisterTopLevelWindow(unsigned id);

// Asks the window to handle WM_DESTROY in the message loop that owns it: in this process
// through the handler below, in another process by a signal its message loop turns into
// WM_DESTROY. False when the owning process is gone or cannot be reached.
bool SendDestroy(const WindowRef& w);

// Signal that carries a window id to the process that owns the window (queued, one per
// request).
int WindowSignal();
// Set by the UI layer: delivers WM_DESTROY to a window of this process.
void SetLocalDestroyHandler(std::function<void(unsigned id)> handler);
void DeliverLocalDestroy(unsigned id);

}  // namespace platform
