// The POS button reader on the scripted input devices: slots, rescans, button masks, failures.
#include <gtest/gtest.h>

#include "../app/ProgramFixture.h"
#include "bridge/JoyStick.h"
#include "fakes/InputScript.h"
#include "fakes/LogCapture.h"

namespace {

class JoyStickTest : public ::testing::Test {
protected:
    void SetUp() override { session.Enter(); }

    // The product ids of slots 0 to 3 as "ID" or "-" for a slot that gives no event.
    std::vector<std::string> Slots() {
        std::vector<std::string> out;
        for (int i = 0; i < JoyStick::SLOTS; ++i) {
            std::uint32_t data1 = 0, mask = 0;
            out.push_back(joy.Slot(i, data1, mask) ? JoyStick::DeviceId(data1) : "-");
        }
        return out;
    }
    std::string Event(int slot) {
        std::uint32_t data1 = 0, mask = 0;
        return joy.Slot(slot, data1, mask) ? JoyStick::EventText(data1, mask) : "-";
    }

    testenv::Session session;
    JoyStick joy;
};

}  // namespace

TEST(JoyStickEvent, TextHasTheZeroPaddedIdAndSixteenButtonsFirstToLast) {
    EXPECT_EQ(JoyStick::EventText(0x1A2B, 0), "pos#00001A2B:0000000000000000");
    // Buttons 1 and 15 pressed; bits above 15 are not buttons of the event.
    EXPECT_EQ(JoyStick::EventText(0xC21D046D, 0x8002u | 0xFFFF0000u),
              "pos#C21D046D:0100000000000001");
    EXPECT_EQ(JoyStick::EventText(0xABCDEF01, 1).size(), 29u);
}

TEST_F(JoyStickTest, NoControllerLogsNothingEvenOnTheFirstScan) {
    zavo_test::UseInputScript("");
    zavo_test::LogCapture log;
    EXPECT_EQ(joy.PollDevices(), 0);
    EXPECT_EQ(joy.PollButtons(), 0);
    EXPECT_EQ(Slots(), (std::vector<std::string>{"-", "-", "-", "-"}));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

TEST_F(JoyStickTest, FiveControllersFillFourSlotsAndAZeroProductGivesNoEvent) {
    zavo_test::UseInputScript(
        "device 1 00001a2b buttons=3\n"
        "device 2 0\n"
        "device 3 c21d046d buttons=8000\n"
        "device 4 44\n"
        "device 5 55\n");
    zavo_test::LogCapture log(ADD_FUNCTION | ADD_LEVEL);
    EXPECT_EQ(joy.PollDevices(), 4);
    EXPECT_EQ(Slots(), (std::vector<std::string>{"00001A2B", "-", "C21D046D", "00000044"}));
    // The first poll acquires and reads nothing; the next one reads every device.
    EXPECT_EQ(joy.PollButtons(), 0);
    EXPECT_EQ(Event(0), "pos#00001A2B:0000000000000000");
    EXPECT_EQ(joy.PollButtons(), 4);
    EXPECT_EQ(Event(0), "pos#00001A2B:1100000000000000");
    EXPECT_EQ(Event(2), "pos#C21D046D:0000000000000001");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find("JoyStick::PollDevices [DEBUG] : Gameデバイスの構成が変更されました。"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("デバイス#0:{00000001-0000-0000-0000-000000000000}"), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[4].find("デバイス#3:{00000004-"), std::string::npos) << lines[4];
    // A rescan that finds the same devices changes and logs nothing.
    zavo_test::LogCapture quiet;
    EXPECT_EQ(joy.PollDevices(), 4);
    EXPECT_EQ(quiet.Lines(), std::vector<std::string>{});
}

TEST_F(JoyStickTest, UnpluggingSlotZeroMovesSlotOneForwardWithItsId) {
    zavo_test::UseInputScript("device 1 11111111 buttons=1\ndevice 2 22222222 buttons=2\n");
    ASSERT_EQ(joy.PollDevices(), 2);
    joy.PollButtons();
    joy.PollButtons();
    EXPECT_EQ(Event(1), "pos#22222222:0100000000000000");
    zavo_test::UseInputScript("device 2 22222222 buttons=2\n");
    EXPECT_EQ(joy.PollDevices(), 1);
    // Opened anew in slot 0: its mask starts at 0 until it is acquired and read again.
    EXPECT_EQ(Slots(), (std::vector<std::string>{"22222222", "-", "-", "-"}));
    EXPECT_EQ(Event(0), "pos#22222222:0000000000000000");
    joy.PollButtons();
    joy.PollButtons();
    EXPECT_EQ(Event(0), "pos#22222222:0100000000000000");
}

TEST_F(JoyStickTest, ASetUpFailureLeavesTheSlotEmptyUntilTheNextRescan) {
    for (const char* call : {"create", "info", "format", "level"}) {
        SCOPED_TRACE(call);
        JoyStick fresh;
        zavo_test::UseInputScript(std::string("device 1 11 fail=") + call + "@1\ndevice 2 22\n");
        EXPECT_EQ(fresh.PollDevices(), 1);
        std::uint32_t data1 = 0, mask = 0;
        EXPECT_FALSE(fresh.Slot(0, data1, mask));
        EXPECT_TRUE(fresh.Slot(1, data1, mask));
        // Same scan result, but slot 0 has an id and no device: it is opened now.
        EXPECT_EQ(fresh.PollDevices(), 2);
        EXPECT_TRUE(fresh.Slot(0, data1, mask));
    }
}

TEST_F(JoyStickTest, ALostDeviceReportsNoStuckButtonAndAsksForARescan) {
    zavo_test::UseInputScript("device 1 11 buttons=1 unplug=3\n");
    ASSERT_EQ(joy.PollDevices(), 1);
    joy.PollButtons();  // acquires
    EXPECT_EQ(joy.PollButtons(), 1);
    EXPECT_EQ(joy.PollButtons(), 1);
    EXPECT_EQ(Event(0), "pos#00000011:1000000000000000");
    EXPECT_FALSE(joy.TakeRescanRequest());
    EXPECT_EQ(joy.PollButtons(), 0);  // gone: poll and acquire fail
    EXPECT_EQ(Event(0), "pos#00000011:0000000000000000");
    EXPECT_TRUE(joy.TakeRescanRequest());
    EXPECT_FALSE(joy.TakeRescanRequest());
    EXPECT_EQ(joy.PollDevices(), 0);
}

TEST_F(JoyStickTest, APollFailureSkipsOneTurnAndKeepsTheMask) {
    zavo_test::UseInputScript("device 1 11 buttons=1,2,4 fail=poll@3,state@2\n");
    ASSERT_EQ(joy.PollDevices(), 1);
    std::vector<int> read;
    std::vector<std::string> events;
    for (int turn = 0; turn < 6; ++turn) {
        read.push_back(joy.PollButtons());
        events.push_back(Event(0).substr(13, 3));
    }
    // Turn 1 acquires; turn 3's poll fails (acquire again); turn 4's read fails (mask kept).
    EXPECT_EQ(read, (std::vector<int>{0, 1, 0, 0, 1, 1}));
    EXPECT_EQ(events, (std::vector<std::string>{"000", "100", "100", "100", "010", "001"}));
    EXPECT_FALSE(joy.TakeRescanRequest()) << "the acquire after the failed poll succeeded";
}

TEST_F(JoyStickTest, NoInterfaceFailsEveryTurnAndIsTriedAgain) {
    zavo_test::UseInputScript("unavailable\ndevice 1 11\n");
    EXPECT_EQ(joy.PollDevices(), -1);
    EXPECT_EQ(joy.PollButtons(), -1);
    EXPECT_FALSE(joy.Create());
    std::uint32_t data1 = 0, mask = 0;
    EXPECT_FALSE(joy.Slot(0, data1, mask));
    zavo_test::UseInputScript("device 1 11\n");
    EXPECT_EQ(joy.PollDevices(), 1);
    zavo_test::UseInputScript("enum-fails\n");
    EXPECT_EQ(joy.PollDevices(), -1);
    EXPECT_TRUE(joy.Slot(0, data1, mask)) << "a failed enumeration keeps the slots";
}
