/*
 * The hidden tray window. LoadFrame creates it, WM_CREATE starts the device watch and adds the
 * icon, and WM_DESTROY removes both and ends the message loop. Clicks on the icon open the menu.
 * Device changes, seen by a worker thread, come back as WM_DEVICECHANGE and are posted to the
 * application as commands. iconLock ties balloons to the icon's presence; watchLock keeps starting
 * and stopping of the watch thread apart.
 */
#include "app/MainFrame.h"

#include "core/Exception.h"
#include "core/Logger.h"
#include "platform/system/stringtable.h"
#include "platform/system/text.h"
#include "platform/ui/menu.h"

namespace {

constexpr const char* kFile = "MainFrame.cpp";
// Readers of the log know the device-change line by this line number.
constexpr int kLineDeviceChange = 142;
constexpr unsigned WS_EX_CLIENTEDGE = 0x00000200;

using namespace platform::ui;

// Any kind other than clear, warning or error shows as information: kind 5, for example, gives
// NIIF_INFO with the large icon.
unsigned BalloonFlags(int kind) {
    switch (kind) {
    case MainFrame::BALLOON_CLEAR: return NIIF_NONE;
    case COMMAND_NOTIFY_WARNING: return NIIF_WARNING | NIIF_LARGE_ICON;
    case COMMAND_NOTIFY_ERROR: return NIIF_ERROR | NIIF_LARGE_ICON;
    default: return NIIF_INFO | NIIF_LARGE_ICON;
    }
}

std::u16string StringOf(unsigned id) {
    return platform::Utf8ToUtf16(platform::LoadString(id).value_or(""));
}

}  // namespace

// The tray message is registered by name, so every copy gets the same message number for it.
MainFrame::MainFrame(AppLink& app)
    : appLink(app), trayMessage(RegisterWindowMessage(TRAY_MESSAGE_NAME)) {
    iconData.id = ICON_ID;
    iconData.flags = ICON_FLAGS;
    iconData.callbackMessage = trayMessage;
}

MainFrame::~MainFrame() { RemoveTrayIcon(); }

bool MainFrame::LoadFrame(unsigned resourceId, unsigned requested) {
    CreateStruct cs;
    cs.style = requested;
    if (!PreCreateWindow(cs)) return false;
    // The style kept is what PreCreateWindow leaves, which here is always FRAME_STYLE, whatever
    // was requested.
    style = cs.style;
    menuId = resourceId;
    iconData.icon = resourceId;
    return CreateTopLevel(platform::LoadString(resourceId).value_or(""));
}

bool MainFrame::PreCreateWindow(CreateStruct& cs) {
    cs.exStyle &= ~WS_EX_CLIENTEDGE;
    cs.style = FRAME_STYLE;
    return true;
}

int MainFrame::OnCreate() {
    // The watch first: a change from the moment the icon is there is seen.
    StartDeviceWatch();
    AddTrayIcon();
    return 0;
}

void MainFrame::OnDestroy() {
    RemoveTrayIcon();
    PostQuitMessage(0);
}

void MainFrame::AddTrayIcon() {
    MutexLock lock(iconLock);
    // The window id is taken here, not in the constructor, because it exists only once the window
    // is created.
    iconData.window = Id();
    CopyIconText(iconData.tip, StringOf(menuId));
    ShellNotifyIcon(NIM_ADD, iconData);
    iconShown = true;
}

void MainFrame::RemoveTrayIcon() {
    {
        MutexLock lock(iconLock);
        // NIM_DELETE goes only for a shown icon, so a second removal (the destructor after
        // OnDestroy) sends nothing.
        if (iconShown) ShellNotifyIcon(NIM_DELETE, iconData);
        iconShown = false;
    }
    // The watch is stopped after iconLock is released.
    StopDeviceWatch();
}

void MainFrame::RestoreTrayIcon() {
    StartDeviceWatch();
    AddTrayIcon();
}

void MainFrame::ShowBalloon(int kind, unsigned id) { Balloon(kind, StringOf(id)); }

void MainFrame::ShowBalloon(int kind, const char* text) {
    Balloon(kind, platform::MultiByteToWide(platform::CP_THREAD_ACP, text ? text : ""));
}

void MainFrame::Balloon(int kind, std::u16string_view text) {
    MutexLock lock(iconLock);
    // A balloon that comes after the removal is dropped; NIM_MODIFY is never sent for an icon that
    // is gone.
    if (!iconShown) return;
    std::u16string title;
    if (kind != BALLOON_CLEAR) {
        if (App* app = App::Current()) title = platform::Utf8ToUtf16(app->appName);
    } else {
        // Clearing sends an empty title and text with NIIF_NONE, which takes the shown balloon
        // away.
        text = {};
    }
    CopyIconText(iconData.infoTitle, title);
    CopyIconText(iconData.info, text);
    iconData.infoFlags = BalloonFlags(kind);
    ShellNotifyIcon(NIM_MODIFY, iconData);
}

std::intptr_t MainFrame::WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    switch (message) {
    case WM_CREATE: return OnCreate();
    case WM_DESTROY: OnDestroy(); return 0;
    case WM_CLOSE: {
        DestroyWindow();
        Window* self = this;
        // The application's main window is cleared only while it is still this frame;
        // compare_exchange leaves any other window in place.
        if (App* app = App::Current()) app->mainWnd.compare_exchange_strong(self, nullptr);
        return 0;
    }
    case WM_COMMAND:
        // The menu's commands belong to the application.
        if (App* app = App::Current()) app->OnCommand(static_cast<unsigned>(wParam & 0xFFFF));
        return 0;
    default: return DefWindowProcW(message, wParam, lParam);
    }
}

std::intptr_t MainFrame::DefWindowProcW(unsigned message, std::uintptr_t wParam,
                                        std::intptr_t lParam) {
    if (message == trayMessage) {
        // The tray callback carries the mouse message in lParam; either button opens the menu, and
        // other tray messages are swallowed.
        if (lParam == WM_LBUTTONDOWN || lParam == WM_RBUTTONDOWN) OpenTrayMenu();
        return 0;
    }
    if (message == WM_DEVICECHANGE && wParam == DBT_DEVNODES_CHANGED) {
        // The change is posted, not handled here, so the window thread stays free while the
        // command thread does the work.
        appLink.PostCommand(COMMAND_DEVICES_CHANGED, 0, "");
        ZAVO_LOG_AT(LOG_DEBUG, kFile, kLineDeviceChange, "MainFrame::DefWindowProcW",
                    "デバイスの構成が変更されました。[wParam:{%X}]", static_cast<unsigned>(wParam));
    }
    return DefWindowProc(message, wParam, lParam);
}

void MainFrame::OpenTrayMenu() {
    Point at;
    GetCursorPos(at);
    // Bringing the window to the front before tracking, and posting WM_NULL after, lets the popup
    // close when the user clicks elsewhere.
    SetForegroundWindow(*this);
    TrackPopupMenu(menuId, 0, TPM_RIGHTBUTTON, at, *this);
    PostMessage(WM_NULL);
}

void MainFrame::StartDeviceWatch() {
    std::lock_guard<std::mutex> lock(watchLock);
    // While the thread runs, a second start does nothing.
    if (watchThread.Held()) return;
    deviceWatch = std::make_unique<platform::InputDeviceWatch>();
    if (!deviceWatch->Open()) {
        ZAVO_LOG(LOG_DEBUG, "MainFrame::StartDeviceWatch", "デバイスの変更を監視できません。");
        deviceWatch.reset();
        return;
    }
    // The system's word on a device change, as the window would get it.
    const unsigned window = Id();
    // The thread captures the raw watch pointer and the window id, not `this`. StopDeviceWatch
    // stops the thread before it frees the watch.
    platform::InputDeviceWatch* watch = deviceWatch.get();
    const bool started = watchThread.Start(
        "zavo-devwatch",
        [watch, window] {
            // Each wake-up is posted as WM_DEVICECHANGE with DBT_DEVNODES_CHANGED, so it takes the
            // same path as a change the system sends.
            while (watch->Wait())
                PostWindowMessages(window, {{0, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0}});
        },
        kFile, "MainFrame::StartDeviceWatch");
    if (!started) deviceWatch.reset();
}

void MainFrame::StopDeviceWatch() {
    std::lock_guard<std::mutex> lock(watchLock);
    // A restart that runs on the watch's own thread never returns to it, but it is not joined.
    const bool self = watchThread.OnWorkerThread();
    // deviceWatch->Stop is how the worker is woken out of Wait so that it can end.
    watchThread.Stop([this] {
        if (deviceWatch) deviceWatch->Stop();
    });
    if (self)
        (void)deviceWatch.release();
    else
        deviceWatch.reset();
}
