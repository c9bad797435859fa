#pragma once
// The application frame of both forms of the user interface (platform/ui/ui_backend.h): the
// application object with its start-up, message loop and exit hooks, a message queue per
// user-interface thread, and top-level windows that other processes can find and ask to close.
// These windows are not drawn; what matters is the order in which the hooks run and which thread
// runs them.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform::ui {

enum : unsigned {
    WM_NULL = 0x0000,
    WM_CREATE = 0x0001,
    WM_DESTROY = 0x0002,
    WM_CLOSE = 0x0010,
    WM_QUIT = 0x0012,
    WM_ENDSESSION = 0x0016,
    WM_COMMAND = 0x0111,
    WM_DEVICECHANGE = 0x0219,
};

struct Message {
    unsigned window = 0;  // id of the target window; 0: the thread (the application)
    unsigned message = WM_NULL;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

class MessageQueue {
public:
    MessageQueue();
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    void Post(const Message& m);
    // Appends all in one step: the thread that takes them sees none without the others.
    void PostAll(const std::vector<Message>& messages);
    // Takes a message if one waits.
    bool Peek(Message& out);
    // Whether a WM_QUIT waits (the thread's loop is to end).
    bool QuitPending();
    // For loops that wait on other things too (the pump, platform/ui/pump.h): a descriptor that
    // becomes readable when a message is posted or the queue is woken. Drain it before looking
    // at the queue, so that no post is missed.
    int WakeDescriptor() const { return wake_; }
    void DrainWake();
    // Makes the descriptor readable: the thread's loop looks at its conditions again.
    void Wake();
    // Runs `task` on the queue's thread, in the order of its messages (any thread).
    void PostTask(std::function<void()> task);

    // What a user can repeat without bound (a click on the icon or on an item of its menu): the
    // messages are posted unless one like the first (same window, message and wParam) waits in
    // the queue already, or is being handled on the queue's thread now (the window or question
    // it opened is still open).
    enum class Offer { Posted, Waiting, Handling, NoWindow };
    Offer PostUnlessPending(const std::vector<Message>& messages);
    // The message whose handling is innermost on the queue's thread now; an empty one (window 0,
    // WM_NULL) when none is.
    Message InnermostHandled();

    // For DispatchMessage, on the queue's thread: a message's handling begins and ends; a task
    // posted with PostTask is taken.
    void BeginHandling(const Message& m);
    void EndHandling();
    bool TakeTask(std::function<void()>& task);

private:
    static bool Alike(const Message& a, const Message& b) {
        return a.window == b.window && a.message == b.message && a.wParam == b.wParam;
    }

    int wake_ = -1;
    std::mutex lock_;
    std::deque<Message> queue_;
    std::deque<std::function<void()>> tasks_;
    std::vector<Message> handling_;  // innermost last
};

// The queue of the calling thread; made on first use and kept for the life of the process.
MessageQueue& CurrentQueue();
// The same, without making one: null on a thread that has none.
MessageQueue* CurrentQueueIfAny();
// Wakes every thread's loop (MessageQueue::Wake), for a change that all of them look at: the end
// of the session, a close request. Any thread.
void WakeAllQueues();
// Posts WM_QUIT with `code` to the calling thread's queue.
void PostQuitMessage(int code);
// Runs one message: to its window, or, without a window, to the application.
void DispatchMessage(const Message& m);
// Before a modal question: runs the messages already waiting in the calling thread's queue, if
// it has one, without waiting for more (platform/ui/pump.h). A WM_QUIT met is posted again for the
// outer loop, and ends the run.
void DispatchPendingMessages();
// Posts the messages to window `id` of this process in one step (MessageQueue::PostAll); false
// when there is no such window.
bool PostWindowMessages(unsigned id, const std::vector<Message>& messages);
// Posts to window `id` of this process as MessageQueue::PostUnlessPending does (each message
// addressed to it); NoWindow when there is no such window.
MessageQueue::Offer OfferWindowMessages(unsigned id, const std::vector<Message>& messages);
// The message number for `name`, the same for every call with that name in this process
// (0xC000 and up); 0 for an empty name.
unsigned RegisterWindowMessage(const std::string& name);

class Window {
public:
    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    virtual ~Window();

    // Makes this a top-level window of the calling thread with `title`, visible to other
    // processes, and runs WM_CREATE; false when WM_CREATE returned -1.
    bool CreateTopLevel(const std::string& title);
    // Runs WM_DESTROY and removes the window; the object itself stays.
    void DestroyWindow();
    bool PostMessage(unsigned message, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);

    virtual std::intptr_t WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
    // Default handling: WM_CLOSE destroys the window; everything else gives 0.
    virtual std::intptr_t DefWindowProc(unsigned message, std::uintptr_t wParam,
                                        std::intptr_t lParam);

    unsigned Id() const { return id_; }
    const std::string& Title() const { return title_; }
    bool IsWindow() const { return id_ != 0; }

private:
    unsigned id_ = 0;
    std::string title_;
    MessageQueue* queue_ = nullptr;
};

class App {
public:
    App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    virtual ~App();

    virtual bool InitInstance();
    // Runs the message loop until WM_QUIT, then returns ExitInstance().
    virtual int Run();
    // Base exit handling: the code of the WM_QUIT that ended the loop (0 without one).
    virtual int ExitInstance();
    // WM_COMMAND ids that reach the application.
    virtual void OnCommand(unsigned id);
    // The end of the user's session (SIGTERM, SIGINT, SIGHUP), on the main thread:
    // ExitInstance, then the process ends with its result.
    virtual void OnEndSession();
    // A further end signal while the first one's shutdown may still run, on the signal thread:
    // the process is to end at once. Default: it ends with 0.
    [[noreturn]] virtual void OnForcedEnd();

    static App* Current();

    std::atomic<Window*> mainWnd{nullptr};  // the main window, once it exists
    std::string cmdLine;                    // the arguments after the program's name
    std::string appName;                    // the program's file name without extension
    std::string appId;

protected:
    // The loop itself; returns the WM_QUIT code.
    int MessageLoop();

private:
    int quitCode_ = 0;
};

// The program entry: refuses to start (a message on the error output, exit code 1) when the
// user's folders cannot be used (platform/files/paths.h, PrepareUserFolders); blocks the signals
// that the signal thread takes, starts it, stores the command line (the arguments after the
// program's name, joined so that each survives the argument grammar) and appName, then
// InitInstance: false -> ExitInstance(), true -> Run().
int AppMain(App& app, const std::string& commandLine);
// The file name of `path` without folder and without its last extension.
std::string AppNameFromPath(const std::string& path);

// A message box with the string-table entry `stringId`, titled with the application's name;
// returns the button chosen (platform/ui/ui.h). It is modal: what waits in the calling thread's
// queue runs before it is answered.
int MessageBox(unsigned stringId, unsigned flags);

// Ends the process at once with `code` (no static destructors); tests replace the hook.
[[noreturn]] void ExitNow(int code);
void SetExitHookForTest(std::function<void(int)> hook);

}  // namespace platform::ui
