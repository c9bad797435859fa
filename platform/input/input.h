#pragma once
// Game controllers: find the attached ones, open one by its instance id and read its buttons.
//
// Shaped like the calls of the POS reader: create the interface; enumerate the attached game
// controllers; create a device from its instance id; per device: its info (instance and product
// id, names), the data format, the cooperative level, acquire, poll, the state with its button
// bytes, unacquire. Releasing a device or the interface is the destruction of its object. Every
// call returns INPUT_OK (0) or a negative code.
//
// Two backends, chosen by the platform settings file (<root>/settings, platform/files/settings.h):
// - "input = script": a scripted set of devices read from <root>/input/script.txt (grammar
//   below), for the tests and the program's end-to-end test;
// - anything else: Linux evdev, the nodes /dev/input/event* whose keys include joystick or
//   gamepad buttons. The user needs read access to them (the input group or the seat's access).
//
// Script grammar, one statement a line ("#" starts a comment, blank lines are skipped):
//   unavailable                  creating the interface fails
//   enum-fails                   every enumeration fails
//   device ID PRODUCT [OPTION]...
//       an attached game controller, reported in the order of the lines. ID is its instance id
//       (hexadecimal, Data1 of the instance GUID; 0 is the invalid id), PRODUCT the Data1 of its
//       product GUID (hexadecimal). Options:
//       buttons=M1,M2,...   button masks (hexadecimal, bit i = button i, 0 to 31) by turn: the
//                           n-th successful state read gives Mn, the last one repeats
//                           (default 0)
//       fail=CALL[@N],...   CALL fails: every call, or only its N-th call (counted from 1) of
//                           this device; CALL is create, info, format, level, acquire, poll or
//                           state
//       unplug=N            unplugged after its N-th poll: later polls and acquires fail, and
//                           it is no longer enumerated
//       plug=ID2:N          attached only once device ID2 has been polled N times
// The script is read again whenever the file changes; the call counts start anew then. An
// unplug or plug step, and every change of the file, is reported to the device watches.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

constexpr int INPUT_OK = 0;
constexpr int INPUT_ERR_FAIL = -1;          // the call failed (scripted failures too)
constexpr int INPUT_ERR_UNAVAILABLE = -2;   // no input interface on this system
constexpr int INPUT_ERR_NOT_FOUND = -3;     // no attached device has this instance id
constexpr int INPUT_ERR_NOT_ACQUIRED = -4;  // poll or state read before a successful acquire
constexpr int INPUT_ERR_UNPLUGGED = -5;     // the device is gone
constexpr int INPUT_ERR_INVALID = -6;       // a bad argument (format, state size)
constexpr int INPUT_ERR_ACCESS = -7;        // the node cannot be opened

// The one data format: JoyState.
constexpr int INPUT_FORMAT_JOYSTICK = 2;
// Cooperative levels.
constexpr unsigned INPUT_COOP_NONEXCLUSIVE = 0x02;
constexpr unsigned INPUT_COOP_BACKGROUND = 0x08;

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};

    bool IsZero() const;
    friend bool operator==(const Guid&, const Guid&) = default;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
std::string GuidText(const Guid& guid);

struct InputDeviceInfo {
    Guid instance;  // this unit on this machine; never zero
    Guid product;   // Data1 = (product id << 16) | vendor id
    std::string instanceName;
    std::string productName;
};

// The state the joystick format fills: 272 bytes, the button bytes at offset 48 (0x80: pressed).
struct JoyState {
    std::int32_t x, y, z, rx, ry, rz;
    std::int32_t slider[2];
    std::uint32_t pov[4];
    std::uint8_t buttons[128];
    std::int32_t vx, vy, vz, vrx, vry, vrz;
    std::int32_t vslider[2];
    std::int32_t ax, ay, az, arx, ary, arz;
    std::int32_t aslider[2];
    std::int32_t fx, fy, fz, frx, fry, frz;
    std::int32_t fslider[2];
};
static_assert(sizeof(JoyState) == 272);
static_assert(offsetof(JoyState, buttons) == 48);

// One opened game controller. Not thread-safe: its owner serialises the calls.
class InputDevice {
public:
    virtual ~InputDevice() = default;
    InputDevice() = default;
    InputDevice(const InputDevice&) = delete;
    InputDevice& operator=(const InputDevice&) = delete;

    virtual int GetDeviceInfo(InputDeviceInfo& info) = 0;
    // INPUT_FORMAT_JOYSTICK only.
    virtual int SetDataFormat(int format) = 0;
    virtual int SetCooperativeLevel(unsigned flags) = 0;
    // Makes polls possible; for a device that was unplugged and came back with the same
    // instance id, opens it anew.
    virtual int Acquire() = 0;
    virtual int Unacquire() = 0;
    // Takes the device's pending input; fails when not acquired or gone.
    virtual int Poll() = 0;
    // Fills a JoyState (size must be sizeof(JoyState)) with the current button states.
    virtual int GetDeviceState(std::size_t size, void* state) = 0;
};

class InputInterface {
public:
    virtual ~InputInterface() = default;
    InputInterface() = default;
    InputInterface(const InputInterface&) = delete;
    InputInterface& operator=(const InputInterface&) = delete;

    // Reports the attached game controllers in the backend's order until report returns false.
    virtual int EnumDevices(const std::function<bool(const InputDeviceInfo&)>& report) = 0;
    // Opens the attached device with this instance id (INPUT_ERR_NOT_FOUND for the zero id or
    // an unknown one).
    virtual int CreateDevice(const Guid& instance, std::unique_ptr<InputDevice>& device) = 0;
};

// The backend the platform settings choose.
int CreateInputInterface(std::unique_ptr<InputInterface>& out);

// Tells when game controllers may have come or gone: a node of /dev/input appearing, going, or
// changing its attributes (udev grants access a moment after the node appears); with the
// scripted backend, a change of the script file or an unplug or plug step. Wait blocks the
// calling thread; Stop, from any thread, ends every Wait.
class InputDeviceWatch {
public:
    // folder: the device folder to watch; empty for the backend's own.
    explicit InputDeviceWatch(std::string folder = "");
    // Only the file `name` in folder counts.
    InputDeviceWatch(std::string folder, std::string name);
    ~InputDeviceWatch();
    InputDeviceWatch(const InputDeviceWatch&) = delete;
    InputDeviceWatch& operator=(const InputDeviceWatch&) = delete;

    // Starts watching; false when the kernel refuses (then Wait returns false at once).
    bool Open();
    // Blocks until a change (true; the changes that came together are taken at once) or Stop
    // (false).
    bool Wait();
    // Without blocking: true when a change came since the last Wait or Changed (taken now).
    bool Changed();
    // The folder is watched: false before Open, when it could not be, and once the folder went.
    bool Watching() const;
    void Stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
