#pragma once
// The POS button reader: up to four game controllers and the first sixteen buttons of each.
//
// Slot i holds the i-th device of the latest scan, in the input layer's order; a rescan that
// finds another device at a position releases the old one and opens the new one. Every
// operation takes the JoyStick mutex; Create takes and releases it by itself first (the mutex is
// not recursive). The session's device thread calls PollDevices, its button thread PollButtons
// and then Slot, one slot at a time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/input/input.h"

class JoyStick {
public:
    static constexpr int SLOTS = 4;

    JoyStick();
    ~JoyStick();
    JoyStick(const JoyStick&) = delete;
    JoyStick& operator=(const JoyStick&) = delete;

    // Creates the device block and the input interface once; true when they exist. A failed
    // creation is tried again on the next call.
    bool Create();
    // Releases every device and the interface and frees the block. Always true.
    bool Release();
    // Rescans: the number of slots that hold a device (0 to 4), or -1.
    int PollDevices();
    // Reads the buttons of every device: the number of devices read, or -1.
    int PollButtons();

    // What the button thread needs of one slot, read under the mutex: false for a slot without
    // a device, with a zero product id, or while there is no device block.
    bool Slot(int index, std::uint32_t& productData1, std::uint32_t& buttonMask);
    // True (once) when a device was lost since the last call: the device thread rescans then.
    bool TakeRescanRequest() { return rescanRequested.exchange(false); }
    // A device was lost and the rescan request is not taken yet (the button thread wakes the
    // device thread for it).
    bool RescanRequested() const { return rescanRequested.load(); }
    // A slot names a device that could not be opened: only another rescan opens it.
    bool ReopenPending();

    // "pos#" + 8 upper-case hexadecimal digits + ":" + 16 of "0"/"1", button 0 first.
    static std::string DeviceId(std::uint32_t productData1);
    static std::string EventText(std::uint32_t productData1, std::uint32_t buttonMask);

private:
    struct JoyStickDevice {
        platform::Guid instance;
        std::unique_ptr<platform::InputDevice> device;
        platform::InputDeviceInfo deviceInstance;
        std::uint32_t buttonMask = 0;
    };
    struct DeviceBlock {
        std::unique_ptr<platform::InputInterface> input;
        JoyStickDevice devices[SLOTS];
    };
    struct ScanList {
        int count = 0;
        platform::Guid guids[SLOTS];
    };

    // Collects the reported device; false (stop) after the fourth.
    static bool EnumDevicesCallback(const platform::InputDeviceInfo& info, ScanList& list);
    static void CloseSlot(JoyStickDevice& slot);
    static void OpenSlot(platform::InputInterface& input, JoyStickDevice& slot);

    std::mutex mutex;
    std::unique_ptr<DeviceBlock> block;
    std::atomic<bool> rescanRequested{false};
};
