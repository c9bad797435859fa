// The notification-area window in this process: its icon, its balloons and the messages it
// turns into commands.
#include <gtest/gtest.h>

#include "ProgramFixture.h"
#include "app/MainFrame.h"
#include "fakes/BridgeFakes.h"
#include "fakes/LogCapture.h"
#include "platform/system/stringtable.h"

namespace {

using namespace platform::ui;

// Each test starts in an entered session with the frame loaded under the name ZAVO3.1. Teardown
// removes the icon and empties the queue, so a message a test left behind, such as a WM_QUIT, is
// gone before the next test.
class MainFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        session.Enter();
        app.appName = "ZAVO3.1";
        // The frame keeps this style without the 0x00070000 bits: the first test expects
        // 0x00C88000.
        ASSERT_TRUE(frame.LoadFrame(128, 0x00CF8000));
    }
    void TearDown() override {
        frame.RemoveTrayIcon();
        Message m;
        // Peek takes each message off, so the loop ends once the queue is empty.
        while (CurrentQueue().Peek(m)) {}
    }
    // Journal lines read balloon, the window's id, then the rest; e.g.
    // "balloon\t7\t1\t0x00000021\tZAVO3.1\thi" yields "1\t0x00000021\tZAVO3.1\thi".
    std::vector<std::string> Balloons() const {
        std::vector<std::string> out;
        std::string text = testenv::ReadFile(session.Journal());
        for (std::size_t at = text.find("balloon\t"); at != std::string::npos;
             at = text.find("balloon\t", at + 1)) {
            const std::size_t end = text.find('\n', at);
            // Without the window's id.
            const std::size_t rest = text.find('\t', at + 8);
            out.push_back(text.substr(rest + 1, end - rest - 1));
        }
        return out;
    }

    testenv::Session session;
    App app;
    FakeAppLink link;
    MainFrame frame{link};
};

TEST_F(MainFrameTest, TheHiddenFrameHasItsTitleStyleAndIcon) {
    EXPECT_EQ(frame.Title(), "ZAVO3.1");
    EXPECT_EQ(frame.Style(), 0x00C88000u);
    EXPECT_NE(
        testenv::ReadFile(session.Journal())
            .find("notifyicon\tadd\t" + std::to_string(frame.Id()) + "\t1\t0x00000017\tZAVO3.1\n"),
        std::string::npos);
}

TEST_F(MainFrameTest, BalloonKindsChooseTheirIconAndTextsAreCutAtCharacters) {
    frame.ShowBalloon(COMMAND_NOTIFY_INFO, 144u);
    frame.ShowBalloon(COMMAND_NOTIFY_WARNING, "w");
    frame.ShowBalloon(COMMAND_NOTIFY_ERROR, "e");
    // An unknown kind gets the info icon, 0x00000021.
    frame.ShowBalloon(4242, "other");
    frame.ShowBalloon(COMMAND_NOTIFY_INFO, 9999u);  // no such entry
    // The clear kind sends flags 0 with an empty title and text, whatever text is passed.
    frame.ShowBalloon(MainFrame::BALLOON_CLEAR, "ignored");
    // 254 units and a character of two: the pair does not fit in 255.
    frame.ShowBalloon(COMMAND_NOTIFY_INFO, (std::string(254, 'x') + "\xF0\x9F\x98\x80").c_str());
    // 62 units plus a pair make 64, and the title comes out as the 62 n's alone, so the pair is
    // dropped whole.
    app.appName = std::string(62, 'n') + "\xF0\x9F\x98\x80";
    frame.ShowBalloon(COMMAND_NOTIFY_INFO, "t");
    EXPECT_EQ(Balloons(), (std::vector<std::string>{
                              "1\t0x00000021\tZAVO3.1\t" + *platform::LoadString(144),
                              "1\t0x00000022\tZAVO3.1\tw",
                              "1\t0x00000023\tZAVO3.1\te",
                              "1\t0x00000021\tZAVO3.1\tother",
                              "1\t0x00000021\tZAVO3.1\t",
                              "1\t0x00000000\t\t",
                              "1\t0x00000021\tZAVO3.1\t" + std::string(254, 'x'),
                              "1\t0x00000021\t" + std::string(62, 'n') + "\tt",
                          }));
}

TEST_F(MainFrameTest, OnlyTheChangeOfTheDeviceNodesPostsACommand) {
    zavo_test::LogCapture log;
    frame.DefWindowProcW(WM_DEVICECHANGE, 0x8000, 0);
    frame.DefWindowProcW(WM_DEVICECHANGE, MainFrame::DBT_DEVNODES_CHANGED, 0);
    // Only DBT_DEVNODES_CHANGED posts, as 512/0, and logs; the log shows its value as 7, while
    // 0x8000 is passed over.
    EXPECT_EQ(link.Posted(), std::vector<std::string>{"512/0"});
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"MainFrame::DefWindowProcW [DEBUG] : "
                                                    "デバイスの構成が変更されました。[wParam:7]"});
}

TEST_F(MainFrameTest, ADestroyFromAnotherCopyEndsTheLoopAndTheWindowStays) {
    // The destroy goes straight to the window procedure without destroying the frame, so only the
    // quit message and the icon's removal follow.
    DispatchMessage({frame.Id(), WM_DESTROY, 0, 0});
    EXPECT_TRUE(frame.IsWindow());
    Message m;
    ASSERT_TRUE(CurrentQueue().Peek(m));
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 0u);
    // The icon is gone: later balloons are dropped.
    frame.ShowBalloon(COMMAND_NOTIFY_INFO, "late");
    EXPECT_TRUE(Balloons().empty());
    EXPECT_NE(testenv::ReadFile(session.Journal()).find("notifyicon\tdelete\t"), std::string::npos);
}

}  // namespace
