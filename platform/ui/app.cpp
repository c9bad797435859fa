#include "platform/ui/app.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/files/fs.h"
#include "platform/files/paths.h"
#include "platform/process/fault.h"
#include "platform/process/module.h"
#include "platform/process/spawn.h"
#include "platform/process/windows.h"
#include "platform/system/stringtable.h"
#include "platform/ui/pump.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_backend.h"

namespace platform::ui {
namespace {

// The application frame of the process. Kept for the life of the process: windows of static
// objects leave its table during static destruction, in any order relative to this file's
// objects, and the signal thread may still post while the process ends.
struct Frame {
    std::atomic<App*> app{nullptr};
    std::atomic<MessageQueue*> mainQueue{nullptr};
    // Windows of this process by id, with the queue of the thread that owns each.
    Mutex windowsLock;
    std::map<unsigned, std::pair<Window*, MessageQueue*>> windows GUARDED_BY(windowsLock);
    // Every thread's queue, so that a change all loops look at wakes each. Queues are never
    // freed.
    Mutex queuesLock;
    std::vector<MessageQueue*> queues GUARDED_BY(queuesLock);
    // The registered message numbers by name.
    Mutex namesLock;
    std::map<std::string, unsigned> names GUARDED_BY(namesLock);
    // The tests' replacement of the process's end.
    Mutex exitLock;
    std::function<void(int)> exitHook GUARDED_BY(exitLock);
};
Frame& FrameState() {
    static auto* frame = new Frame;
    return *frame;
}

thread_local MessageQueue* t_queue = nullptr;

// The message number of a task (MessageQueue::PostTask), private to this file.
constexpr unsigned kTaskMessage = 0x7FF1;

void PostToWindow(unsigned id, unsigned message) { PostWindowMessages(id, {{id, message, 0, 0}}); }

// Signals that reach the application are taken by one thread and turned into messages,
// so that their handling runs in the message loop of the thread that owns the target. The
// first end signal ends the session in order; a further one, while that may still run, ends
// the process at once.
void SignalThread(sigset_t set) {
    bool ending = false;
    for (;;) {
        siginfo_t info;
        int sig = ::sigwaitinfo(&set, &info);
        if (sig < 0) continue;
        if (sig == WindowSignal()) {
            if (info.si_code == SI_QUEUE) {
                PostToWindow(static_cast<unsigned>(info.si_value.sival_int), WM_DESTROY);
                // A question waiting for the user would keep the window from closing in time.
                InterruptQuestions();
            }
        } else if (ending) {
            if (App* app = FrameState().app.load()) app->OnForcedEnd();
            ExitNow(0);
        } else {
            ending = true;
            // A question waiting for the user would hold up the shutdown.
            EndQuestions();
            if (MessageQueue* q = FrameState().mainQueue.load()) q->Post({0, WM_ENDSESSION, 1, 0});
        }
    }
}

}  // namespace

// ---- queue ----

MessageQueue::MessageQueue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MessageQueue::~MessageQueue() {
    if (wake_ >= 0) ::close(wake_);
}

void MessageQueue::Post(const Message& m) { PostAll({m}); }

void MessageQueue::PostAll(const std::vector<Message>& messages) {
    {
        MutexLock lock(lock_);
        queue_.insert(queue_.end(), messages.begin(), messages.end());
    }
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
}

void MessageQueue::DrainWake() {
    std::uint64_t count = 0;
    if (wake_ >= 0) (void)!::read(wake_, &count, sizeof count);
}

void MessageQueue::Wake() {
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
}

void MessageQueue::PostTask(std::function<void()> task) {
    {
        MutexLock lock(lock_);
        tasks_.push_back(std::move(task));
    }
    Post({0, kTaskMessage, 0, 0});
}

bool MessageQueue::TakeTask(std::function<void()>& task) {
    MutexLock lock(lock_);
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
    return true;
}

MessageQueue::Offer MessageQueue::PostUnlessPending(const std::vector<Message>& messages) {
    if (messages.empty()) return Offer::Posted;
    {
        MutexLock lock(lock_);
        for (const Message& m : handling_)
            if (Alike(m, messages.front())) return Offer::Handling;
        for (const Message& m : queue_)
            if (Alike(m, messages.front())) return Offer::Waiting;
    }
    PostAll(messages);
    return Offer::Posted;
}

void MessageQueue::BeginHandling(const Message& m) {
    MutexLock lock(lock_);
    handling_.push_back(m);
}

void MessageQueue::EndHandling() {
    MutexLock lock(lock_);
    if (!handling_.empty()) handling_.pop_back();
}

Message MessageQueue::InnermostHandled() {
    MutexLock lock(lock_);
    return handling_.empty() ? Message{} : handling_.back();
}

bool MessageQueue::QuitPending() {
    MutexLock lock(lock_);
    for (const Message& m : queue_)
        if (m.message == WM_QUIT) return true;
    return false;
}

bool MessageQueue::Peek(Message& out) {
    MutexLock lock(lock_);
    if (queue_.empty()) return false;
    out = queue_.front();
    queue_.pop_front();
    return true;
}

MessageQueue& CurrentQueue() {
    if (!t_queue) {
        t_queue = new MessageQueue;
        Frame& frame = FrameState();
        MutexLock lock(frame.queuesLock);
        frame.queues.push_back(t_queue);
    }
    return *t_queue;
}

void WakeAllQueues() {
    Frame& frame = FrameState();
    MutexLock lock(frame.queuesLock);
    for (MessageQueue* q : frame.queues) q->Wake();
}

MessageQueue* CurrentQueueIfAny() { return t_queue; }

void PostQuitMessage(int code) {
    CurrentQueue().Post(
        {0, WM_QUIT, static_cast<std::uintptr_t>(static_cast<std::intptr_t>(code)), 0});
}

void DispatchMessage(const Message& m) {
    MessageQueue* q = t_queue;
    // While it is handled, the same message from a user is not posted again
    // (MessageQueue::PostUnlessPending), and what it opens is known as its own.
    struct Handling {
        MessageQueue* queue;
        Handling(MessageQueue* q, const Message& m) : queue(q) {
            if (queue) queue->BeginHandling(m);
        }
        ~Handling() {
            if (queue) queue->EndHandling();
        }
    } handling(q, m);
    if (m.message == kTaskMessage && m.window == 0) {
        std::function<void()> task;
        if (q && q->TakeTask(task)) task();
        return;
    }
    if (m.window) {
        Window* w = nullptr;
        {
            Frame& frame = FrameState();
            MutexLock lock(frame.windowsLock);
            auto it = frame.windows.find(m.window);
            if (it != frame.windows.end()) w = it->second.first;
        }
        // A window is created and destroyed on the thread that dispatches its messages,
        // so it stays alive for this call.
        if (w) w->WindowProc(m.message, m.wParam, m.lParam);
        return;
    }
    App* app = FrameState().app.load();
    if (!app) return;
    if (m.message == WM_COMMAND) {
        app->OnCommand(static_cast<unsigned>(m.wParam & 0xFFFF));
    } else if (m.message == WM_ENDSESSION && m.wParam) {
        app->OnEndSession();
    }
}

void DispatchPendingMessages() {
    if (t_queue) RunWaitingMessages();
}

bool PostWindowMessages(unsigned id, const std::vector<Message>& messages) {
    Frame& frame = FrameState();
    MutexLock lock(frame.windowsLock);
    auto it = frame.windows.find(id);
    if (it == frame.windows.end()) return false;
    std::vector<Message> addressed = messages;
    for (Message& m : addressed) m.window = id;
    it->second.second->PostAll(addressed);
    return true;
}

MessageQueue::Offer OfferWindowMessages(unsigned id, const std::vector<Message>& messages) {
    MessageQueue* queue = nullptr;
    {
        Frame& frame = FrameState();
        MutexLock lock(frame.windowsLock);
        auto it = frame.windows.find(id);
        if (it == frame.windows.end()) return MessageQueue::Offer::NoWindow;
        queue = it->second.second;
    }
    std::vector<Message> addressed = messages;
    for (Message& m : addressed) m.window = id;
    // Queues are never freed, so the window's may be used after the lock.
    return queue->PostUnlessPending(addressed);
}

unsigned RegisterWindowMessage(const std::string& name) {
    if (name.empty()) return 0;
    Frame& frame = FrameState();
    MutexLock guard(frame.namesLock);
    auto it = frame.names.find(name);
    if (it != frame.names.end()) return it->second;
    const unsigned id = 0xC000 + static_cast<unsigned>(frame.names.size());
    frame.names.emplace(name, id);
    return id;
}

// ---- windows ----

Window::~Window() {
    if (id_) {
        Frame& frame = FrameState();
        MutexLock lock(frame.windowsLock);
        frame.windows.erase(id_);
    }
    if (id_) UnregisterTopLevelWindow(id_);
}

bool Window::CreateTopLevel(const std::string& title) {
    if (id_) return false;
    unsigned id = RegisterTopLevelWindow(title);
    if (!id) return false;
    id_ = id;
    title_ = title;
    queue_ = &CurrentQueue();
    {
        Frame& frame = FrameState();
        MutexLock lock(frame.windowsLock);
        frame.windows[id_] = {this, queue_};
    }
    if (WindowProc(WM_CREATE, 0, 0) == -1) {
        DestroyWindow();
        return false;
    }
    return true;
}

void Window::DestroyWindow() {
    if (!id_) return;
    WindowProc(WM_DESTROY, 0, 0);
    {
        Frame& frame = FrameState();
        MutexLock lock(frame.windowsLock);
        frame.windows.erase(id_);
    }
    UnregisterTopLevelWindow(id_);
    id_ = 0;
}

bool Window::PostMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    if (!id_ || !queue_) return false;
    queue_->Post({id_, message, wParam, lParam});
    return true;
}

std::intptr_t Window::WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    return DefWindowProc(message, wParam, lParam);
}

std::intptr_t Window::DefWindowProc(unsigned message, std::uintptr_t, std::intptr_t) {
    if (message == WM_CLOSE) DestroyWindow();
    return 0;
}

// ---- application ----

App::App() {
    App* expected = nullptr;
    FrameState().app.compare_exchange_strong(expected, this);
}

App::~App() {
    App* expected = this;
    FrameState().app.compare_exchange_strong(expected, nullptr);
}

App* App::Current() { return FrameState().app.load(); }

bool App::InitInstance() { return true; }

int App::MessageLoop() {
    PumpRules rules;
    rules.takeQuit = true;
    quitCode_ = Pump(rules).quitCode;
    return quitCode_;
}

int App::Run() {
    MessageLoop();
    return ExitInstance();
}

int App::ExitInstance() { return quitCode_; }

void App::OnCommand(unsigned) {}

void App::OnEndSession() { ExitNow(ExitInstance()); }

void App::OnForcedEnd() { ExitNow(0); }

std::string AppNameFromPath(const std::string& path) { return fs::Stem(path); }

void SetExitHookForTest(std::function<void(int)> hook) {
    Frame& frame = FrameState();
    MutexLock lock(frame.exitLock);
    frame.exitHook = std::move(hook);
}

void ExitNow(int code) {
    std::function<void(int)> hook;
    {
        Frame& frame = FrameState();
        MutexLock lock(frame.exitLock);
        hook = frame.exitHook;
    }
    if (hook) hook(code);
    std::fflush(nullptr);
    platform::ExitProcess(code);
}

int MessageBox(unsigned stringId, unsigned flags) {
    DispatchPendingMessages();
    std::string text = platform::LoadString(stringId).value_or("");
    App* app = App::Current();
    std::string caption =
        app && !app->appName.empty() ? app->appName : AppNameFromPath(ModuleFileName());
    return platform::MessageBox(text, caption, flags);
}

int AppMain(App& app, const std::string& commandLine) {
    // Before any signal is set: what came in ignored stays so.
    RecordInheritedSignals();
    // Without a home, or with a platform folder that others could change, no state of the
    // program could be kept safely.
    const std::string problem = PrepareUserFolders();
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", AppNameFromPath(ModuleFileName()).c_str(),
                     problem.c_str());
        return 1;
    }
    // Before any thread exists: every thread inherits the mask, so these signals reach
    // only the signal thread. An end signal that came in ignored (nohup) is left alone: a
    // blocked signal is queued even when ignored, and the signal thread would take it.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, WindowSignal());
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        if (!InheritedAsIgnored(sig)) sigaddset(&set, sig);
    }
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // Children (a restarted or updated copy) share this platform root.
    ::setenv("ZAVO_PLATFORM_ROOT", PlatformRoot().c_str(), 1);

    // The form of the user interface, on the thread that becomes the UI thread; the toolkit's
    // own threads start with the signals blocked.
    std::string refused;
    if (StartUserInterface(refused) == Form::Refused) {
        std::fprintf(stderr, "%s: %s\n", AppNameFromPath(ModuleFileName()).c_str(),
                     refused.c_str());
        return 1;
    }

    FrameState().mainQueue.store(&CurrentQueue());
    SetLocalDestroyHandler([](unsigned id) { PostToWindow(id, WM_DESTROY); });
    StartPlatformThread("zavo-signals", [set] { SignalThread(set); }).detach();

    app.cmdLine = commandLine;
    app.appName = AppNameFromPath(ModuleFileName());
    if (!app.InitInstance()) return app.ExitInstance();
    return app.Run();
}

}  // namespace platform::ui
