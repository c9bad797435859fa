// A stand-in for a running copy of the program: registers a top-level window and runs a
// message loop until the window is destroyed.
//   fake_instance [--title TEXT] [--ignore-destroy] [--ready FILE] [--quit-code N]
// Without --title it has no window and just waits. --ready names a file written once the
// window is visible to other processes. Exit code N (default 0) after WM_DESTROY.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/ui/app.h"

namespace {

class FakeWindow : public platform::ui::Window {
public:
    bool ignoreDestroy = false;
    int quitCode = 0;
    std::intptr_t WindowProc(unsigned message, std::uintptr_t w, std::intptr_t l) override {
        if (message == platform::ui::WM_DESTROY && !ignoreDestroy)
            platform::ui::PostQuitMessage(quitCode);
        return DefWindowProc(message, w, l);
    }
};

class FakeApp : public platform::ui::App {
public:
    std::string title, ready;
    bool hasTitle = false;
    bool ignoreDestroy = false;
    FakeWindow window;

    bool InitInstance() override {
        window.ignoreDestroy = ignoreDestroy;
        if (hasTitle && !window.CreateTopLevel(title)) return false;
        if (!ready.empty()) std::ofstream(ready) << "ready\n";
        return true;
    }
};

FakeApp app;

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--title") && i + 1 < argc) {
            app.title = argv[++i];
            app.hasTitle = true;
        } else if (!std::strcmp(argv[i], "--ignore-destroy")) {
            app.ignoreDestroy = true;
        } else if (!std::strcmp(argv[i], "--ready") && i + 1 < argc) {
            app.ready = argv[++i];
        } else if (!std::strcmp(argv[i], "--quit-code") && i + 1 < argc) {
            app.window.quitCode = std::atoi(argv[++i]);
        }
    }
    // Ends at once after its loop: the sanitizer build's leak check at
    // exit would otherwise take a good part of the second a copy has to end after WM_DESTROY.
    platform::ui::ExitNow(platform::ui::AppMain(app, ""));
}
