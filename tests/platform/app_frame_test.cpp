/*
 * Checks the application frame inside the test process: how an application name is cut from a
 * path, and how the message loop orders commands, destroy and quit. Recorder logs each message its
 * window gets and posts quit code 7 on WM_DESTROY; LoopApp records commands and counts
 * ExitInstance calls, and Loop exposes Run. Each loop test empties the current queue at its end,
 * so no message it left reaches a later test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "../app/ProgramFixture.h"
#include "platform/process/windows.h"
#include "platform/ui/app.h"

namespace {

using namespace platform::ui;

TEST(CommandLine, ApplicationNameIsTheFileNameWithoutExtension) {
    // Only the last extension of the file name goes: "ZAVO3.1.exe" keeps "ZAVO3.1", and the dot in
    // the folder "/x.y" is not taken for one.
    EXPECT_EQ(AppNameFromPath("/home/u/.local/share/ZAVO3.1/ZAVO3.1.exe"), "ZAVO3.1");
    EXPECT_EQ(AppNameFromPath("/x/Setup.exe"), "Setup");
    EXPECT_EQ(AppNameFromPath("/x/plain"), "plain");
    EXPECT_EQ(AppNameFromPath("/x.y/plain"), "plain");
}

class Recorder : public Window {
public:
    std::vector<unsigned> seen;
    std::intptr_t WindowProc(unsigned m, std::uintptr_t w, std::intptr_t l) override {
        seen.push_back(m);
        if (m == WM_DESTROY) PostQuitMessage(7);
        return DefWindowProc(m, w, l);
    }
};

class LoopApp : public App {
public:
    std::vector<unsigned> commands;
    int exits = 0;
    void OnCommand(unsigned id) override { commands.push_back(id); }
    int ExitInstance() override {
        ++exits;
        return App::ExitInstance();
    }
    int Loop() { return Run(); }
};

TEST(MessageLoop, DestroyFromTheRegistryEndsTheLoopInOrder) {
    testenv::Session session;
    session.Enter();
    LoopApp app;
    Recorder w;
    // The handler queues the destroy instead of running it, so it sits between the two commands;
    // the quit it leads to is posted behind 57665, and both commands reach OnCommand before Run
    // returns 7.
    platform::SetLocalDestroyHandler([&](unsigned id) {
        CurrentQueue().Post({id, WM_DESTROY, 0, 0});
    });
    ASSERT_TRUE(w.CreateTopLevel("ZAVO3.1"));
    auto list = platform::EnumWindows();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, "ZAVO3.1");

    CurrentQueue().Post({0, WM_COMMAND, 32777, 0});
    ASSERT_TRUE(platform::SendDestroy(list[0]));
    CurrentQueue().Post({0, WM_COMMAND, 57665, 0});  // before the quit that the destroy posts
    EXPECT_EQ(app.Loop(), 7);
    EXPECT_EQ(app.exits, 1);
    EXPECT_EQ(app.commands, (std::vector<unsigned>{32777, 57665}));
    EXPECT_EQ(w.seen, (std::vector<unsigned>{WM_CREATE, WM_DESTROY}));
    platform::SetLocalDestroyHandler(nullptr);
    Message rest;
    while (CurrentQueue().Peek(rest)) {}
}

TEST(MessageLoop, CloseDestroysTheWindowAndItsRecord) {
    testenv::Session session;
    session.Enter();
    Recorder w;
    ASSERT_TRUE(w.CreateTopLevel("t"));
    w.PostMessage(WM_CLOSE);
    Message m;
    ASSERT_TRUE(CurrentQueue().Peek(m));
    DispatchMessage(m);
    EXPECT_FALSE(w.IsWindow());
    EXPECT_TRUE(platform::EnumWindows().empty());
    // Messages for a window that is gone are dropped.
    DispatchMessage({m.window, WM_CLOSE, 0, 0});
    EXPECT_EQ(w.seen, (std::vector<unsigned>{WM_CREATE, WM_CLOSE, WM_DESTROY}));
    while (CurrentQueue().Peek(m)) {}
}

}  // namespace
