#include "platform/ui/pump.h"

#include <poll.h>

#include <cerrno>
#include <cstdint>

#include "platform/ui/app.h"
#include "platform/ui/ui_backend.h"

namespace platform::ui {

PumpEnd Pump(const PumpRules& rules) {
    MessageQueue& queue = CurrentQueue();
    auto done = [&] { return rules.done && rules.done(); };
    for (;;) {
        // Drained before the conditions are looked at: a post or a wake that comes after it
        // leaves the descriptor readable, so the wait below returns for it.
        queue.DrainWake();
        if (done()) return {};
        Message m;
        while (queue.Peek(m)) {
            if (m.message == WM_QUIT) {
                if (!rules.takeQuit) queue.Post(m);  // for the loop outside this one
                return {PumpEnd::Quit, static_cast<int>(static_cast<std::intptr_t>(m.wParam))};
            }
            DispatchMessage(m);
            if (rules.endOnCloseRequest && m.message == WM_DESTROY && m.window != 0)
                return {PumpEnd::CloseRequest};
            if (done()) return {};
        }
        if (rules.waitingOnly) return {};
        CurrentBackend().Wait(queue, rules.fds);
    }
}

bool RunWaitingMessages() {
    PumpRules rules;
    rules.waitingOnly = true;
    return Pump(rules).why != PumpEnd::Quit;
}

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {}
    return n > 0;
}

}  // namespace platform::ui
