// The input layer: the evdev backend's device-free pieces, the scripted backend, the device watch,
// and (where the kernel offers /dev/uinput) a real evdev node.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "../app/ProgramFixture.h"
#include "fakes/InputScript.h"
#include "platform/input/input.h"
#include "platform/input/input_backends.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

// Builds a key bitmap with room for every code up to KEY_MAX. Code c sets bit c % 8 of byte c / 8,
// so code 10 sets bit 2 of byte 1.
std::vector<std::uint8_t> Bits(std::initializer_list<int> codes) {
    std::vector<std::uint8_t> bits(KEY_MAX / 8 + 1);
    for (int c : codes) bits[c / 8] |= static_cast<std::uint8_t>(1 << (c % 8));
    return bits;
}

class InputTest : public ::testing::Test {
protected:
    void SetUp() override { session.Enter(); }
    testenv::Session session;
};

// Runs a watch's Wait on its own thread and tells how many times it returned true.
struct WatchRunner {
    // The thread starts in the constructor body, after m, cv and changes are built, because its
    // loop uses them.
    explicit WatchRunner(InputDeviceWatch& w) : watch(w) {
        thread = std::thread([this] {
            while (watch.Wait()) {
                std::lock_guard<std::mutex> lock(m);
                ++changes;
                cv.notify_all();
            }
        });
    }
    // Stop must make the running Wait return false, or join would block forever.
    ~WatchRunner() {
        watch.Stop();
        thread.join();
    }
    // Waits up to ten seconds for at least n changes and returns false if they do not come.
    bool WaitChanges(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return changes >= n; });
    }
    InputDeviceWatch& watch;
    std::thread thread;
    std::mutex m;
    std::condition_variable cv;
    int changes = 0;
};

}  // namespace

// The text pads data1 to eight upper-case hex digits and data2 and data3 to four each. It then
// writes the first two bytes of data4 and the other six bytes in two groups, all inside braces.
TEST(InputGuid, TextIsTheRegistryForm) {
    Guid g;
    g.data1 = 0x00A1B2C3;
    g.data2 = 0x0D;
    g.data3 = 0xE0F1;
    const std::uint8_t rest[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    std::memcpy(g.data4, rest, 8);
    EXPECT_EQ(GuidText(g), "{00A1B2C3-000D-E0F1-0123-456789ABCDEF}");
    // A default-built Guid is all zero.
    EXPECT_TRUE(Guid{}.IsZero());
    EXPECT_FALSE(g.IsZero());
}

TEST(InputEvdev, GameControllersAndTheirButtonOrder) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bits;
        bool controller;
        std::vector<int> buttons;
    } rows[] = {
        {"keyboard keys only", Bits({KEY_A, KEY_ENTER}), false, {}},
        {"mouse buttons only", Bits({BTN_LEFT, BTN_RIGHT}), false, {}},
        {"joystick",
         Bits({BTN_TRIGGER, BTN_THUMB, BTN_BASE}),
         true,
         {BTN_TRIGGER, BTN_THUMB, BTN_BASE}},
        // The joystick driver's order: from BTN_JOYSTICK up, then the low misc buttons.
        {"gamepad with misc buttons",
         Bits({BTN_1, BTN_0, BTN_SOUTH, BTN_START}),
         true,
         {BTN_SOUTH, BTN_START, BTN_0, BTN_1}},
        {"last gamepad code", Bits({0x13F}), true, {0x13F}},
        {"trigger-happy buttons",
         Bits({BTN_TRIGGER_HAPPY1, 0x2E7}),
         true,
         {BTN_TRIGGER_HAPPY1, 0x2E7}},
        {"beyond the trigger-happy range", Bits({0x2E8}), false, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Only rows that are controllers have a button order to check.
        EXPECT_EQ(evdev::IsGameController(r.bits.data(), r.bits.size()), r.controller);
        if (r.controller) {
            EXPECT_EQ(evdev::ButtonCodes(r.bits.data(), r.bits.size()), r.buttons);
        }
    }
    // Button i of the state is the i-th code; pressed keys that are no button are not seen.
    std::vector<int> codes = {BTN_SOUTH, BTN_EAST, BTN_0};
    // KEY_A is pressed but is not in codes, so no entry shows it. BTN_SOUTH is not pressed, so
    // entry 0 stays 0.
    auto state = Bits({BTN_EAST, BTN_0, KEY_A});
    std::uint8_t buttons[128];
    // Pressed buttons read 0x80 and all other entries 0, across all 128 entries.
    evdev::FillButtons(codes, state.data(), state.size(), buttons);
    EXPECT_EQ(buttons[0], 0);
    EXPECT_EQ(buttons[1], 0x80);
    EXPECT_EQ(buttons[2], 0x80);
    for (int i = 3; i < 128; ++i) ASSERT_EQ(buttons[i], 0) << i;
}

TEST(InputEvdev, ProductAndInstanceIds) {
    // The product id fills the upper 16 bits of data1 and the vendor id the lower 16, so 0xC21D
    // and 0x046D give 0xC21D046D.
    EXPECT_EQ(evdev::ProductGuid(0x046D, 0xC21D).data1, 0xC21D046Du);
    Guid a = evdev::InstanceGuid("usb-0000:00:14.0-1/input0", "", 3, 0x046D, 0xC21D, "event5");
    // Stable: the node a unit got does not matter while it has a physical path.
    EXPECT_EQ(a, evdev::InstanceGuid("usb-0000:00:14.0-1/input0", "", 3, 0x046D, 0xC21D, "event9"));
    EXPECT_FALSE(a.IsZero());
    // A different physical path, or a serial number, gives a different instance id.
    EXPECT_NE(a, evdev::InstanceGuid("usb-0000:00:14.0-2/input0", "", 3, 0x046D, 0xC21D, "event5"));
    EXPECT_NE(a,
              evdev::InstanceGuid("usb-0000:00:14.0-1/input0", "S1", 3, 0x046D, 0xC21D, "event5"));
    // Two virtual units without path or serial number stay apart by their nodes.
    EXPECT_NE(evdev::InstanceGuid("", "", 6, 1, 2, "event3"),
              evdev::InstanceGuid("", "", 6, 1, 2, "event4"));
}

// Only names of the form event followed by digits count, in numeric order, so event10 comes after
// event2. None of the files is a device, so nothing is reported and a zero Guid finds no device.
TEST_F(InputTest, EvdevScanSkipsWhatIsNoController) {
    fs::path dev = session.Root() / "dev-input";
    fs::create_directories(dev);
    for (const char* name : {"event10", "event2", "event1", "eventX", "js0", "mouse0"})
        testenv::WriteFile(dev / name, "not a device");
    EXPECT_EQ(evdev::EventNodes(dev.string()),
              (std::vector<std::string>{"event1", "event2", "event10"}));

    std::unique_ptr<InputInterface> input;
    ASSERT_EQ(CreateEvdevInterface(input, dev.string()), INPUT_OK);
    int reported = 0;
    EXPECT_EQ(input->EnumDevices([&](const InputDeviceInfo&) { return ++reported, true; }),
              INPUT_OK);
    EXPECT_EQ(reported, 0);
    std::unique_ptr<InputDevice> device;
    EXPECT_EQ(input->CreateDevice(Guid{}, device), INPUT_ERR_NOT_FOUND);
    // A missing folder is a machine without input devices.
    ASSERT_EQ(CreateEvdevInterface(input, (session.Root() / "none").string()), INPUT_OK);
    EXPECT_EQ(input->EnumDevices([&](const InputDeviceInfo&) { return ++reported, true; }),
              INPUT_OK);
    EXPECT_EQ(reported, 0);
}

// Each script line gives the instance id in hex, the product id in hex, and then options. buttons
// gives one hex mask per turn, fail=state@2 makes a state read fail, and unplug=2 makes the device
// go after its second poll.
TEST_F(InputTest, ScriptedDevicesFollowTheirScript) {
    zavo_test::UseInputScript(
        "# two pads\n"
        "device a1 1234abcd buttons=1,8002,0 fail=state@2\n"
        "device 0b2 0 unplug=2\n");
    std::unique_ptr<InputInterface> input;
    ASSERT_EQ(CreateInputInterface(input), INPUT_OK);
    std::vector<std::uint32_t> ids;
    input->EnumDevices([&](const InputDeviceInfo& info) {
        ids.push_back(info.instance.data1);
        return true;
    });
    // a1 and 0b2 become data1 values 0xA1 and 0xB2, in script order.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0xA1, 0xB2}));

    std::unique_ptr<InputDevice> pad;
    ASSERT_EQ(input->CreateDevice(Guid{0xA1}, pad), INPUT_OK);
    InputDeviceInfo info;
    ASSERT_EQ(pad->GetDeviceInfo(info), INPUT_OK);
    EXPECT_EQ(info.product.data1, 0x1234ABCDu);
    EXPECT_EQ(pad->SetDataFormat(INPUT_FORMAT_JOYSTICK), INPUT_OK);
    // Format 1 is refused.
    EXPECT_EQ(pad->SetDataFormat(1), INPUT_ERR_INVALID);
    // Polling before Acquire fails.
    EXPECT_EQ(pad->Poll(), INPUT_ERR_NOT_ACQUIRED);
    ASSERT_EQ(pad->Acquire(), INPUT_OK);
    // Masks by turn: the second read fails and takes no turn; the last mask repeats.
    std::vector<int> results;
    std::vector<std::string> pressed;
    for (int turn = 0; turn < 5; ++turn) {
        EXPECT_EQ(pad->Poll(), INPUT_OK);
        JoyState s;
        results.push_back(pad->GetDeviceState(sizeof s, &s));
        std::string p;
        for (int b = 0; b < 16; ++b) p += s.buttons[b] ? '1' : '0';
        if (results.back() == INPUT_OK) pressed.push_back(p);
    }
    EXPECT_EQ(results, (std::vector<int>{0, INPUT_ERR_FAIL, 0, 0, 0}));
    // Turn 0 shows mask 1 as button 0, and turn 2 shows 0x8002 as buttons 1 and 15. Turns 3 and 4
    // repeat the last mask, 0.
    EXPECT_EQ(pressed, (std::vector<std::string>{"1000000000000000", "0100000000000001",
                                                 "0000000000000000", "0000000000000000"}));
    JoyState s;
    // A size that does not match JoyState, here 100, is refused.
    EXPECT_EQ(pad->GetDeviceState(100, &s), INPUT_ERR_INVALID);

    // The second pad goes after its second poll.
    std::unique_ptr<InputDevice> gone;
    ASSERT_EQ(input->CreateDevice(Guid{0xB2}, gone), INPUT_OK);
    ASSERT_EQ(gone->Acquire(), INPUT_OK);
    EXPECT_EQ(gone->Poll(), INPUT_OK);
    EXPECT_EQ(gone->Poll(), INPUT_OK);
    EXPECT_EQ(gone->Poll(), INPUT_ERR_UNPLUGGED);
    // Once unplugged, the device also fails Acquire, drops out of the enumeration, and can no
    // longer be opened by its Guid.
    EXPECT_EQ(gone->Acquire(), INPUT_ERR_UNPLUGGED);
    ids.clear();
    input->EnumDevices(
        [&](const InputDeviceInfo& i) { return ids.push_back(i.instance.data1), true; });
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0xA1}));
    EXPECT_EQ(input->CreateDevice(Guid{0xB2}, gone), INPUT_ERR_NOT_FOUND);

    // A script of only the word unavailable makes a new interface fail. The old pad, which this
    // script lacks, now reports unplugged.
    zavo_test::UseInputScript("unavailable\n");
    EXPECT_EQ(CreateInputInterface(input), INPUT_ERR_UNAVAILABLE);
    EXPECT_EQ(pad->Poll(), INPUT_ERR_UNPLUGGED) << "a device the new script does not have";
}

TEST_F(InputTest, ScriptedPlugStepWaitsForAnotherDevicesPolls) {
    // plug=1:3 makes device 2 appear once device 1 has polled three times. Two polls still show
    // one device, and the third shows two.
    zavo_test::UseInputScript("device 1 10\ndevice 2 20 plug=1:3\n");
    std::unique_ptr<InputInterface> input;
    ASSERT_EQ(CreateInputInterface(input), INPUT_OK);
    auto count = [&] {
        int n = 0;
        input->EnumDevices([&](const InputDeviceInfo&) { return ++n, true; });
        return n;
    };
    EXPECT_EQ(count(), 1);
    std::unique_ptr<InputDevice> first;
    ASSERT_EQ(input->CreateDevice(Guid{1}, first), INPUT_OK);
    first->Poll();
    first->Poll();
    EXPECT_EQ(count(), 1);
    first->Poll();
    EXPECT_EQ(count(), 2);
}

// A poll costs what a real device's would: the script file is looked at again only once its
// watch saw it change, and then at the very next call.
TEST_F(InputTest, ScriptedPollsLookAtTheFileOnlyAfterItChanged) {
    zavo_test::UseInputScript("device 1 10 buttons=1\n");
    std::unique_ptr<InputInterface> input;
    ASSERT_EQ(CreateInputInterface(input), INPUT_OK);
    std::unique_ptr<InputDevice> pad;
    ASSERT_EQ(input->CreateDevice(Guid{1}, pad), INPUT_OK);
    ASSERT_EQ(pad->Acquire(), INPUT_OK);
    // Maps button 0 to bit value 1 and button 2 to bit value 4, so buttons=1 reads 1 and buttons=4
    // reads 4.
    auto mask = [&] {
        JoyState s{};
        EXPECT_EQ(pad->Poll(), INPUT_OK);
        EXPECT_EQ(pad->GetDeviceState(sizeof s, &s), INPUT_OK);
        return (s.buttons[0] ? 1 : 0) | (s.buttons[2] ? 4 : 0);
    };
    // ScriptLooksForTest counts reads of the script file, and 100 polls must not add one.
    const std::size_t looks = ScriptLooksForTest();
    for (int turn = 0; turn < 100; ++turn) ASSERT_EQ(mask(), 1) << turn;
    EXPECT_EQ(ScriptLooksForTest(), looks) << "the file was looked at without a change";
    zavo_test::UseInputScript("device 1 10 buttons=4\n");
    EXPECT_EQ(mask(), 4);
    // After the rewrite, the very next poll already shows the new mask, with exactly one more
    // read.
    EXPECT_EQ(ScriptLooksForTest(), looks + 1);
}

TEST_F(InputTest, WatchSeesNodesComeAndGoAndEndsOnStop) {
    // Only the parent exists when the watch opens; the folder itself is made after the runner
    // starts.
    fs::path dev = session.Root() / "dev" / "input";
    fs::create_directories(dev.parent_path());
    InputDeviceWatch watch(dev.string());
    ASSERT_TRUE(watch.Open()) << "the folder may appear later: its parent is watched";
    // The runner is declared after the watch, so it is destroyed first and stops Wait while the
    // watch still exists.
    WatchRunner runner(watch);
    fs::create_directories(dev);
    // Each step must wake Wait once more: the folder made, a node made, and a node removed.
    ASSERT_TRUE(runner.WaitChanges(1)) << "the folder appeared";
    testenv::WriteFile(dev / "event3", "");
    ASSERT_TRUE(runner.WaitChanges(2)) << "a node appeared";
    fs::remove(dev / "event3");
    ASSERT_TRUE(runner.WaitChanges(3)) << "a node went";
}

TEST_F(InputTest, WatchOfTheScriptSeesItsChangesAndSteps) {
    zavo_test::UseInputScript("device 1 10 unplug=1\n");
    // A watch built without a path follows the input script.
    InputDeviceWatch watch;
    ASSERT_TRUE(watch.Open());
    WatchRunner runner(watch);
    zavo_test::UseInputScript("device 1 10 unplug=1\ndevice 2 20\n");
    // Rewriting the script counts as one change.
    ASSERT_TRUE(runner.WaitChanges(1)) << "the script changed";
    std::unique_ptr<InputInterface> input;
    ASSERT_EQ(CreateInputInterface(input), INPUT_OK);
    std::unique_ptr<InputDevice> pad;
    ASSERT_EQ(input->CreateDevice(Guid{1}, pad), INPUT_OK);
    pad->Acquire();
    pad->Poll();
    {
        std::lock_guard<std::mutex> lock(runner.m);
        // The first poll passes, and the count read under the runner's lock shows it caused no
        // change.
        EXPECT_EQ(runner.changes, 1);
    }
    EXPECT_EQ(pad->Poll(), INPUT_ERR_UNPLUGGED);
    // unplug=1 makes the second poll fail, and that step wakes the watch a second time.
    EXPECT_TRUE(runner.WaitChanges(2)) << "the unplug step";
}

TEST_F(InputTest, RealEvdevNodeThroughUinput) {
    // Opens uinput write-only and non-blocking; without it the test is skipped.
    int ui = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (ui < 0) GTEST_SKIP() << "no /dev/uinput on this machine";
    ::ioctl(ui, UI_SET_EVBIT, EV_KEY);
    // The event type and the three button codes must be declared before UI_DEV_SETUP and
    // UI_DEV_CREATE.
    for (int code : {BTN_SOUTH, BTN_EAST, BTN_NORTH}) ::ioctl(ui, UI_SET_KEYBIT, code);
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1234;
    setup.id.product = 0xABCD;
    std::strcpy(setup.name, "zavo test pad");
    ASSERT_EQ(::ioctl(ui, UI_DEV_SETUP, &setup), 0);
    ASSERT_EQ(::ioctl(ui, UI_DEV_CREATE), 0);
    // Each press is a key event followed by SYN_REPORT, which closes the frame so readers receive
    // it.
    auto press = [&](int code, int value) {
        input_event e[2] = {};
        e[0].type = EV_KEY;
        e[0].code = static_cast<std::uint16_t>(code);
        e[0].value = value;
        e[1].type = EV_SYN;
        e[1].code = SYN_REPORT;
        ASSERT_EQ(::write(ui, e, sizeof e), static_cast<ssize_t>(sizeof e));
    };
    std::unique_ptr<InputInterface> input;
    ASSERT_EQ(CreateEvdevInterface(input, "/dev/input"), INPUT_OK);
    InputDeviceInfo found;
    // The node appears some time after UI_DEV_CREATE, so enumeration repeats until the pad shows
    // up by name or the wait of 10000 ends.
    ASSERT_TRUE(testenv::WaitUntil(
        [&] {
            input->EnumDevices([&](const InputDeviceInfo& i) {
                if (i.productName == "zavo test pad") found = i;
                return true;
            });
            return !found.instance.IsZero();
        },
        10000));
    // This matches the ProductGuid layout: product 0xABCD above vendor 0x1234.
    EXPECT_EQ(found.product.data1, 0xABCD1234u);
    std::unique_ptr<InputDevice> pad;
    ASSERT_EQ(input->CreateDevice(found.instance, pad), INPUT_OK);
    ASSERT_EQ(pad->Acquire(), INPUT_OK);
    press(BTN_EAST, 1);
    JoyState s{};
    // Button 1 of the state is BTN_EAST, the second of the three codes in ascending order. Polling
    // repeats until the press arrives.
    ASSERT_TRUE(testenv::WaitUntil(
        [&] {
            return pad->Poll() == INPUT_OK && pad->GetDeviceState(sizeof s, &s) == INPUT_OK &&
                   s.buttons[1] == 0x80;
        },
        5000));
    EXPECT_EQ(s.buttons[0], 0);
    EXPECT_EQ(s.buttons[2], 0);
    ::ioctl(ui, UI_DEV_DESTROY);
    ::close(ui);
    // Destroying the uinput device removes its node, which the open pad then reports as unplugged.
    EXPECT_TRUE(testenv::WaitUntil([&] { return pad->Poll() == INPUT_ERR_UNPLUGGED; }, 5000));
}
