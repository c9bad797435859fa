#include "platform/ui/ui_backend.h"

#include <atomic>

#include "platform/ui/desktop.h"

namespace platform::ui {
namespace {

std::atomic<Backend*> g_backend{nullptr};
std::atomic<Backend*> g_testBackend{nullptr};

}  // namespace

Form StartUserInterface(std::string& problem) {
    std::unique_ptr<Backend> desktop = desktop::Start(problem);
    if (!desktop) return problem.empty() ? Form::Headless : Form::Refused;
    // Kept for the life of the process: other threads may still ask while it ends.
    g_backend.store(desktop.release());
    return Form::Desktop;
}

Backend& CurrentBackend() {
    if (Backend* test = g_testBackend.load()) return *test;
    Backend* chosen = g_backend.load();
    return chosen ? *chosen : HeadlessBackend();
}

void SetBackendForTest(Backend* backend) { g_testBackend.store(backend); }

}  // namespace platform::ui
