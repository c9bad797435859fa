#pragma once
// The program's hidden notification-area window, titled "ZAVO3.1": it owns the icon, opens the
// tray menu when the icon is pressed with either button, shows the balloons the application asks
// for, turns a change of the input devices into COMMAND_DEVICES_CHANGED, and ends the message
// loop when it is destroyed. Other copies find it by its title and end the program by sending it
// WM_DESTROY; the window itself stays until its owner destroys it.
//
// Balloons come from the command thread (and from the start-up before that thread runs); the
// removal of the icon comes from the main thread or from the thread of a restart. One lock keeps
// them apart: a balloon is shown on the live icon or dropped.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/AppLink.h"
#include "core/Worker.h"
#include "platform/input/input.h"
#include "platform/thread_annotations.h"
#include "platform/ui/app.h"
#include "platform/ui/notifyicon.h"

class MainFrame : public platform::ui::Window {
public:
    static constexpr const char* TRAY_MESSAGE_NAME = "ZAVO3.1 TrayNotifyMessage";
    static constexpr unsigned ICON_ID = 1;
    static constexpr unsigned ICON_FLAGS = platform::ui::NIF_MESSAGE | platform::ui::NIF_ICON |
                                           platform::ui::NIF_TIP | platform::ui::NIF_INFO;
    // The style the frame is made with: caption, system menu and the document title.
    static constexpr unsigned FRAME_STYLE = 0x00C88000;
    static constexpr std::uintptr_t DBT_DEVNODES_CHANGED = 0x0007;
    static constexpr int BALLOON_CLEAR = 0;

    struct CreateStruct {
        unsigned style = 0;
        unsigned exStyle = 0;
    };

    // app: where the device changes go; it outlives the frame.
    explicit MainFrame(AppLink& app);
    ~MainFrame() override;

    // Takes menu, title string and icon `resourceId` and creates the hidden window with `style`,
    // which PreCreateWindow may change; the window is never shown. False when it cannot be made.
    bool LoadFrame(unsigned resourceId, unsigned style);
    virtual bool PreCreateWindow(CreateStruct& cs);
    int OnCreate();
    void OnDestroy();
    void AddTrayIcon();
    // Removes the icon and ends the device-change watch; any thread, any number of times.
    void RemoveTrayIcon();
    // Adds the icon back after a removal, with the device-change watch that went with it.
    void RestoreTrayIcon();

    // kind: BALLOON_CLEAR takes a balloon away; COMMAND_NOTIFY_WARNING and COMMAND_NOTIFY_ERROR
    // show their icons; any other kind is information. The first form takes its text from the
    // string table (empty for an id without an entry).
    void ShowBalloon(int kind, unsigned id);
    void ShowBalloon(int kind, const char* text);

    std::intptr_t WindowProc(unsigned message, std::uintptr_t wParam,
                             std::intptr_t lParam) override;
    virtual std::intptr_t DefWindowProcW(unsigned message, std::uintptr_t wParam,
                                         std::intptr_t lParam);

    unsigned TrayMessage() const { return trayMessage; }
    unsigned Style() const { return style; }

private:
    void Balloon(int kind, std::u16string_view text);
    void OpenTrayMenu();
    void StartDeviceWatch();
    void StopDeviceWatch();

    AppLink& appLink;
    unsigned trayMessage;
    platform::ui::NotifyIconData iconData;
    Mutex iconLock;
    bool iconShown GUARDED_BY(iconLock) = false;
    unsigned menuId = 0;
    unsigned style = 0;

    std::mutex watchLock;
    std::unique_ptr<platform::InputDeviceWatch> deviceWatch;
    Worker watchThread;
};
