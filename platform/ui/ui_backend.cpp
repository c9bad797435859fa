#include "platform/ui/ui_backend.h"

#include <atomic>

#include "platform/ui/desktop.h"

namespace platform::ui {
namespace {

std::atomic<Backend*> g_backend{nullptr};

}  // namespace

Form StartUserInterface(std::string& problem) {
    std::unique_ptr<Backend> desktop = desktop::Start(problem);
    if (!desktop) return problem.empty() ? Form::Headless : Form::Refused;
    // Kept for the life of the process: other threads may still ask while it ends.
    g_backend.store(desktop.release());
    return Form::Desktop;
}

Backend& CurrentBackend() {
    Backend* chosen = g_backend.load();
    return chosen ? *chosen : HeadlessBackend();
}

}  // namespace platform::ui
