#pragma once
// The one message pump of the user interface. Every loop of a thread runs here: the message
// loop, and the modal loops of message boxes, dialogs, menus and the waits for a child process
// or a line of the terminal. So whatever is posted to the thread while a window is open is run
// in that window's loop too, and a loop opened from a message of an outer one (a question asked
// from the menu while the version dialog is open) serves the queue the same way.
//
// A turn: the messages waiting in the calling thread's queue run one by one, `done` asked before
// each; when none waits and `done` does not hold, the form of the interface waits
// (platform/ui/ui_backend.h: the toolkit's events in the desktop form) until a message is posted,
// the queue is woken (MessageQueue::Wake, WakeAllQueues) or one of `fds` is readable.
//
// WM_QUIT ends every loop. A modal loop posts it again for the loop outside it; the message loop
// (takeQuit) takes it and returns its code.
#include <functional>
#include <span>

namespace platform::ui {

struct PumpRules {
    // The loop's own end; asked after every message and every wake. Null: only WM_QUIT ends it.
    std::function<bool()> done;
    // A WM_DESTROY posted to a window (another process's close request) ends the loop once it
    // has run: a question cannot stay open when its program is asked to close.
    bool endOnCloseRequest = false;
    // The thread's message loop: WM_QUIT is its end and is not posted again.
    bool takeQuit = false;
    // Return when no message waits any more, without waiting for more.
    bool waitingOnly = false;
    // More to wait for: descriptors whose readiness `done` looks at.
    std::span<const int> fds;
};

struct PumpEnd {
    enum Why { Done, Quit, CloseRequest } why = Done;
    int quitCode = 0;  // of the WM_QUIT that ended it
};

PumpEnd Pump(const PumpRules& rules);

// Runs the messages that wait now for the calling thread, without waiting for more. False when
// a WM_QUIT was met (posted again for the outer loop).
bool RunWaitingMessages();

// Whether the descriptor is readable now (or closed); for the `done` of a loop that waits on it.
bool Readable(int fd);

}  // namespace platform::ui
