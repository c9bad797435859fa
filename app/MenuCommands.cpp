// The tray menu's four commands. They run on the main thread, also inside the modal loop of an
// open question or dialog, where the menu stays usable: hence the flags that keep each question
// and the dialog single.
#include "app/AboutBox.h"
#include "app/ZAVO3.h"
#include "core/Exception.h"
#include "platform/ui/menu.h"
#include "platform/ui/ui.h"
#include "resources/UiTables.h"

namespace {

// A question that nobody can answer counts as No: No is its default button.
bool AskYes(unsigned id) {
    const unsigned flags = platform::MB_YESNO | platform::MB_ICONQUESTION | platform::MB_DEFBUTTON2;
    return platform::ui::MessageBox(id, flags) == platform::IDYES;
}

}  // namespace

void ZAVO3::OnCommand(unsigned id) {
    switch (id) {
    case zavo_resources::ID_APP_ABOUT: OnAppAbout(); break;
    case zavo_resources::ID_CHECK_UPDATE: OnCheckUpdate(); break;
    case zavo_resources::ID_APP_RESTART: OnRestart(); break;
    case zavo_resources::ID_APP_EXIT: OnAppExit(); break;
    default: break;
    }
}

void ZAVO3::OnAppAbout() {
    if (aboutBox) {
        // Asked again while it is open (from inside its modal loop): it comes to the front.
        platform::ui::SetForegroundWindow(*aboutBox);
        return;
    }
    AboutBox box(version);
    aboutBox = &box;
    box.DoModal();
    aboutBox = nullptr;
}

void ZAVO3::OnCheckUpdate() { serverConfig.Reload(); }

void ZAVO3::OnRestart() {
    if (restartAsked) return;
    restartAsked = 1;
    if (AskYes(zavo_resources::IDS_RESTART_QUESTION)) Exception::Restart(false);
    restartAsked = 0;
}

void ZAVO3::OnAppExit() {
    if (exitAsked) return;
    exitAsked = 1;
    // The framework's exit: the main window is closed, and its end ends the message loop.
    if (AskYes(zavo_resources::IDS_EXIT_QUESTION)) {
        if (platform::ui::Window* w = mainWnd.load()) {
            w->WindowProc(platform::ui::WM_CLOSE, 0, 0);
        } else {
            platform::ui::PostQuitMessage(0);
        }
    }
    exitAsked = 0;
}
