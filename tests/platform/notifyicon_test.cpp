// The notification area and the pop-up menu of the headless interface: the journal of the icon,
// requests from the control file, and menu choices from the script.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "../app/ProgramFixture.h"
#include "platform/ui/app.h"
#include "platform/ui/menu.h"
#include "platform/ui/notifyicon.h"
#include "platform/ui/ui_backend.h"

namespace {

using namespace platform::ui;

class NotifyIconTest : public ::testing::Test {
protected:
    // Each test gets a top-level window and an icon record for it, with id 1, a registered
    // callback message and the tip text "tip".
    void SetUp() override {
        session.Enter();
        ASSERT_TRUE(window.CreateTopLevel("t"));
        icon.window = window.Id();
        icon.id = 1;
        icon.flags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO;
        icon.callbackMessage = RegisterWindowMessage("test tray");
        CopyIconText(icon.tip, u"tip");
    }
    // The icon is deleted whether or not the test added it. This thread's queue is then drained so
    // no message reaches a later test.
    void TearDown() override {
        ShellNotifyIcon(NIM_DELETE, icon);
        window.DestroyWindow();
        Message m;
        while (CurrentQueue().Peek(m)) {}
    }
    std::string Journal() const { return testenv::ReadFile(session.Journal()); }
    // Writing to a side file and renaming it into place means the reader sees either the old text
    // or the whole new text.
    void Write(const std::string& name, const std::string& text) const {
        const auto path = session.PlatformRoot() / "ui" / name;
        testenv::WriteFile(path.string() + ".new", text);
        std::filesystem::rename(path.string() + ".new", path);
    }
    // What reached this thread's queue within the wait, once `count` messages are there.
    std::vector<Message> Take(std::size_t count) {
        // Drains the queue until count messages have arrived or the wait of 10000 ends, and
        // returns whatever came, so callers must check the size. Take(0) returns after a single
        // drain.
        std::vector<Message> got;
        testenv::WaitUntil(
            [&] {
                Message m;
                while (CurrentQueue().Peek(m)) got.push_back(m);
                return got.size() >= count;
            },
            10000);
        return got;
    }

    testenv::Session session;
    Window window;
    NotifyIconData icon;
};

TEST_F(NotifyIconTest, TheIconRecordAndItsBalloonsGoToTheJournal) {
    EXPECT_TRUE(ShellNotifyIcon(NIM_ADD, icon));
    EXPECT_FALSE(ShellNotifyIcon(NIM_ADD, icon)) << "one icon per window and id";
    CopyIconText(icon.infoTitle, u"title");
    CopyIconText(icon.info, u"line one\nline two");
    icon.infoFlags = NIIF_WARNING | NIIF_LARGE_ICON;
    // A modify that carries balloon text writes the modify record and then a balloon record with
    // the title and text.
    EXPECT_TRUE(ShellNotifyIcon(NIM_MODIFY, icon));
    EXPECT_TRUE(ShellNotifyIcon(NIM_DELETE, icon));
    // After the delete, both modify and delete fail and add nothing to the journal.
    EXPECT_FALSE(ShellNotifyIcon(NIM_MODIFY, icon));
    EXPECT_FALSE(ShellNotifyIcon(NIM_DELETE, icon));
    const std::string w = std::to_string(window.Id());
    // The newline in the balloon text is written as a backslash followed by n, so each record
    // stays on one line.
    EXPECT_EQ(Journal(), "notifyicon\tadd\t" + w + "\t1\t0x00000017\ttip\n" +
                             "notifyicon\tmodify\t" + w + "\t1\t0x00000017\ttip\n" + "balloon\t" +
                             w + "\t1\t0x00000022\ttitle\tline one\\nline two\n" +
                             "notifyicon\tdelete\t" + w + "\t1\t0x00000017\ttip\n");
}

TEST_F(NotifyIconTest, TextFieldsAreCutOutsideSurrogatePairs) {
    // The field holds four units plus the terminator. A surrogate pair that does not fit whole is
    // dropped, never split.
    char16_t field[5];
    struct Case {
        std::u16string text;
        std::u16string kept;
    } cases[] = {
        {u"abcd", u"abcd"},
        {u"abcde", u"abcd"},
        {u"abc\U0001F600", u"abc"},  // the pair would straddle the end
        {u"ab\U0001F600x", u"ab\U0001F600"},
        {u"", u""},
    };
    for (const Case& c : cases) {
        CopyIconText(field, c.text);
        EXPECT_EQ(std::u16string(field), c.kept);
    }
}

TEST_F(NotifyIconTest, ControlRequestsReachTheNewestIconsWindowInOrder) {
    ASSERT_TRUE(ShellNotifyIcon(NIM_ADD, icon));
    // Comment and blank lines are skipped, and an unknown word is journaled and skipped. The
    // remaining requests are posted in file order.
    Write("control.txt", "# a person's note\nclick right\n\ncommand 57664\nbogus\ndoubleclick\n");
    const unsigned cb = icon.callbackMessage;
    const std::vector<Message> got = Take(5);
    ASSERT_EQ(got.size(), 5u);
    // A click posts button-down and button-up as the lParam of the callback message. A double
    // click posts the double-click and then button-up. A command posts WM_COMMAND with the id in
    // wParam.
    const std::vector<std::pair<unsigned, std::intptr_t>> expected = {{cb, WM_RBUTTONDOWN},
                                                                      {cb, WM_RBUTTONUP},
                                                                      {WM_COMMAND, 0},
                                                                      {cb, WM_LBUTTONDBLCLK},
                                                                      {cb, WM_LBUTTONUP}};
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].window, window.Id());
        EXPECT_EQ(got[i].message, expected[i].first) << i;
        if (got[i].message == WM_COMMAND) {
            EXPECT_EQ(got[i].wParam, 57664u);
        } else {
            EXPECT_EQ(got[i].lParam, expected[i].second) << i;
        }
    }
    EXPECT_NE(Journal().find("control\tbogus\tunknown\n"), std::string::npos) << Journal();
    EXPECT_NE(Journal().find("control\tcommand 57664\tposted\n"), std::string::npos);

    // Without an icon the requests wait for the next one.
    ASSERT_TRUE(ShellNotifyIcon(NIM_DELETE, icon));
    Write("control.txt", "click\n");
    // With no icon, the control file is left where it is.
    EXPECT_TRUE(std::filesystem::exists(session.PlatformRoot() / "ui/control.txt"));
    ASSERT_TRUE(ShellNotifyIcon(NIM_ADD, icon));
    // The new icon receives the waiting click as two messages, the first a left button-down.
    const auto later = Take(2);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].lParam, WM_LBUTTONDOWN);
}

// A form that keeps the first change of the icon it is shown until the test lets it go, as the
// desktop form does while the session bus is slow to answer; the rest as the headless form.
class HeldForm : public Backend {
public:
    // Every call except NotifyIcon goes to a newly built HeadlessBackend.
    void Wait(MessageQueue& q, std::span<const int> fds) override {
        HeadlessBackend().Wait(q, fds);
    }
    BoxReply AskBox(const BoxQuestion& q) override { return HeadlessBackend().AskBox(q); }
    std::unique_ptr<DialogView> OpenDialog(Dialog& d) override {
        return HeadlessBackend().OpenDialog(d);
    }
    int PopupMenu(unsigned id, platform::AnswerSource& s) override {
        return HeadlessBackend().PopupMenu(id, s);
    }
    void Present(unsigned) override {}
    // Only the first call blocks, releasing m_ while it waits on cv_ until Release. Later calls
    // return at once because held_ is already set.
    void NotifyIcon(unsigned, const NotifyIconData&) override {
        std::unique_lock<std::mutex> lock(m_);
        if (held_) return;
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(m_);
        // Returns true once the first NotifyIcon call has arrived, within 20 seconds.
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false, released_ = false;
};

TEST_F(NotifyIconTest, WhileTheFormShowsAChangeOtherThreadsAndTheControlFileGoOn) {
    HeldForm form;
    SetBackendForTest(&form);
    std::thread adding([&] { ShellNotifyIcon(NIM_ADD, icon); });
    // If the add never reached the form, the thread is released and joined and the backend is
    // restored before failing, so nothing outlives the test.
    if (!form.WaitHeld()) {
        form.Release();
        adding.join();
        SetBackendForTest(nullptr);
        FAIL() << "the icon never reached the form";
    }
    // A balloon from another thread, and a request of the control file for the icon.
    auto balloon = std::async(std::launch::async, [&] {
        NotifyIconData change = icon;
        CopyIconText(change.info, u"balloon");
        return ShellNotifyIcon(NIM_MODIFY, change);
    });
    const bool returned = balloon.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    Write("control.txt", "command 57664\n");
    const std::vector<Message> got = Take(1);
    // Release must come before join, or the held add would never return. The backend is restored
    // before the ASSERTs because they may leave early.
    form.Release();
    adding.join();
    SetBackendForTest(nullptr);
    ASSERT_TRUE(returned) << Journal();
    EXPECT_TRUE(balloon.get());
    ASSERT_EQ(got.size(), 1u) << Journal();
    EXPECT_EQ(got[0].message, static_cast<unsigned>(WM_COMMAND));
}

TEST_F(NotifyIconTest, TheMenusChoiceComesFromTheScript) {
    struct Row {
        const char* answer;  // null: no script
        unsigned flags;
        int result;
        unsigned posted;  // WM_COMMAND id, 0 for none
        const char* journal;
    } rows[] = {
        {"32777", 0, 1, 32777, "\t32777\tscript"},
        {"更新確認(U)", 0, 1, 32777, "\t32777\tscript"},
        {"終了(&X)", TPM_RETURNCMD, 57665, 0, "\t57665\tscript"},
        {"none", 0, 0, 0, "\tnone\tscript"},
        {nullptr, 0, 0, 0, "\tnone\tdefault"},
    };
    // A numeric answer or a menu item's label picks a command. Without TPM_RETURNCMD the command
    // is posted as WM_COMMAND and the call returns 1. With it, the id is returned and nothing is
    // posted. The answer none and a missing script both give 0.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.answer ? r.answer : "(none)");
        // Each answer is used up, so the last row, which writes no script, falls back to the
        // default.
        if (r.answer) Write("script.txt", std::string(r.answer) + "\n");
        EXPECT_EQ(TrackPopupMenu(128, 0, TPM_RIGHTBUTTON | r.flags, Point{}, window), r.result);
        const auto got = Take(r.posted ? 1 : 0);
        EXPECT_EQ(got.size(), r.posted ? 1u : 0u);
        if (!got.empty()) {
            EXPECT_EQ(got[0].wParam, r.posted);
        }
        // Only the latest popupmenu record is checked, for the answer and for where it came from.
        const std::string last = Journal().substr(Journal().rfind("popupmenu\t"));
        EXPECT_NE(last.find(r.journal), std::string::npos) << last;
    }
    // An answer meant for another question stays for it.
    Write("script.txt", "YES\n");
    // Menu 128 matches nothing in YES and returns 0, and the file keeps its text.
    EXPECT_EQ(TrackPopupMenu(128, 0, 0, Point{}, window), 0);
    EXPECT_EQ(testenv::ReadFile(session.PlatformRoot() / "ui/script.txt"), "YES\n");
    EXPECT_EQ(TrackPopupMenu(999, 0, 0, Point{}, window), 0) << "no such menu";
}

}  // namespace
