/*
 * Runs pop-up menus without drawing: TrackPopupMenu finds the menu table, runs waiting messages,
 * and takes a script answer that names an item or else asks the backend. It then journals the menu
 * with its choice and returns or posts the chosen command.
 */
#include "platform/ui/menu.h"

#include <cstdlib>
#include <string>

#include "platform/ui/ui.h"
#include "platform/ui/ui_backend.h"
#include "resources/UiTables.h"

namespace platform::ui {
namespace {

// Drops each single '&' access-key marker; in "&&" the first is kept and the second dropped, so
// "Save && &Quit" becomes "Save & Quit".
std::string WithoutAccessKey(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '&' && p[1] != '&') continue;
        out += *p;
    }
    return out;
}

// The item an answer names: its id, its text, or 0 for "none"; -1 when it names nothing.
long Choice(const zavo_resources::Menu& menu, const std::string& answer) {
    // An answer counts as a number only when strtol consumes all of it: "12" picks id 12, while
    // "12a" is compared as text. Separators (id 0) never match.
    if (answer == "none" || answer == "NONE") return 0;
    char* end = nullptr;
    const long n = std::strtol(answer.c_str(), &end, 10);
    const bool number = !answer.empty() && *end == '\0';
    for (std::size_t i = 0; i < menu.count; ++i) {
        const zavo_resources::MenuItem& item = menu.items[i];
        if (item.id == 0) continue;
        if (number ? n == static_cast<long>(item.id)
                   : answer == item.text || answer == WithoutAccessKey(item.text))
            return item.id;
    }
    return -1;
}

std::string Items(const zavo_resources::Menu& menu) {
    std::string out;
    for (std::size_t i = 0; i < menu.count; ++i) {
        if (i) out += '|';
        const zavo_resources::MenuItem& item = menu.items[i];
        out += item.id == 0 ? std::string("-") : std::to_string(item.id) + ":" + item.text;
    }
    return out;
}

}  // namespace

bool GetCursorPos(Point& at) {
    at = Point{};
    return true;
}

bool SetForegroundWindow(Window& window) {
    if (!window.IsWindow()) return false;
    AppendJournal({"foreground", std::to_string(window.Id()), window.Title()});
    CurrentBackend().Present(window.Id());
    return true;
}

int TrackPopupMenu(unsigned menuId, int index, unsigned flags, Point, Window& owner) {
    const zavo_resources::Menu* menu = zavo_resources::FindMenu(menuId);
    // Only pop-up 0 is served; any other index, like a missing menu, returns 0 without journaling.
    if (!menu || index != 0) return 0;
    DispatchPendingMessages();
    long chosen = 0;
    AnswerSource source = AnswerSource::Default;
    std::string answer;
    if (TakeScriptAnswer(answer, [menu](const std::string& a) { return Choice(*menu, a) >= 0; })) {
        chosen = Choice(*menu, answer);
        source = AnswerSource::Script;
    } else {
        chosen = CurrentBackend().PopupMenu(menuId, source);
    }
    AppendJournal({"popupmenu", std::to_string(menuId), menu->popup, Items(*menu),
                   chosen ? std::to_string(chosen) : std::string("none"), SourceWord(source)});
    // With a choice, TPM_RETURNCMD returns the id; otherwise WM_COMMAND is posted with the id in
    // wParam and 1 is returned.
    if (chosen == 0) return 0;
    if (flags & TPM_RETURNCMD) return static_cast<int>(chosen);
    owner.PostMessage(WM_COMMAND, static_cast<std::uintptr_t>(chosen), 0);
    return 1;
}

}  // namespace platform::ui
