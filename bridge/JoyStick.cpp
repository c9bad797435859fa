/*
 * Reads the POS buttons of up to four game controllers through the platform input layer. Create
 * builds the device block lazily, PollDevices compares a fresh scan with the slots and reopens
 * only the slots that changed, PollButtons turns each held device's button bytes into a bit mask,
 * and Slot hands one slot's product id and mask out. Every operation holds the mutex; PollDevices
 * and PollButtons call Create before taking it, because the mutex is not recursive.
 */
#include "bridge/JoyStick.h"

#include "core/Format.h"
#include "core/Logger.h"

namespace {
constexpr const char* kFile = "JoyStick";
}  // namespace

using platform::INPUT_OK;

JoyStick::JoyStick() = default;

JoyStick::~JoyStick() { Release(); }

bool JoyStick::Create() {
    std::lock_guard<std::mutex> lock(mutex);
    // The block is stored only once the interface exists, so a failed creation leaves block null
    // and the next call tries again.
    if (block) return true;
    auto created = std::make_unique<DeviceBlock>();
    if (platform::CreateInputInterface(created->input) < 0 || !created->input) return false;
    block = std::move(created);
    return true;
}

bool JoyStick::Release() {
    std::lock_guard<std::mutex> lock(mutex);
    if (block) {
        // Each device is unacquired and freed before the block, and with it the interface the
        // devices came from, goes.
        for (JoyStickDevice& slot : block->devices) CloseSlot(slot);
        block.reset();
    }
    return true;
}

bool JoyStick::EnumDevicesCallback(const platform::InputDeviceInfo& info, ScanList& list) {
    // The count grows before the test, so the scan stops right after the fourth device. Positions
    // past the count keep their default Guid, which is how an emptied slot shows up in the
    // comparison.
    list.guids[list.count++] = info.instance;
    return list.count < SLOTS;
}

void JoyStick::CloseSlot(JoyStickDevice& slot) {
    if (!slot.device) return;
    slot.device->Unacquire();
    slot.device.reset();
}

void JoyStick::OpenSlot(platform::InputInterface& input, JoyStickDevice& slot) {
    std::unique_ptr<platform::InputDevice> device;
    // On any failure slot.device stays null, so PollDevices' changed test keeps the slot pending
    // for the next rescan.
    if (input.CreateDevice(slot.instance, device) < 0 || !device) return;
    if (device->GetDeviceInfo(slot.deviceInstance) < 0 ||
        device->SetDataFormat(platform::INPUT_FORMAT_JOYSTICK) < 0 ||
        device->SetCooperativeLevel(platform::INPUT_COOP_NONEXCLUSIVE |
                                    platform::INPUT_COOP_BACKGROUND) < 0) {
        // The unopened device is unacquired here and destroyed at the return.
        device->Unacquire();
        slot.deviceInstance = {};
        return;
    }
    // Acquired on its first poll.
    slot.device = std::move(device);
}

int JoyStick::PollDevices() {
    if (!Create()) return -1;
    std::lock_guard<std::mutex> lock(mutex);
    ScanList list;
    if (block->input->EnumDevices([&](const platform::InputDeviceInfo& info) {
            return EnumDevicesCallback(info, list);
        }) < 0)
        return -1;

    // A slot whose device could not be opened counts as changed, so a device that was not yet
    // readable when it appeared is opened at the next rescan.
    auto changed = [&](int i) {
        const JoyStickDevice& slot = block->devices[i];
        // Example: the slots hold A and nothing, and the scan finds A then B. Slot 0 is unchanged
        // and slot 1 changed. If A is unplugged, B moves to position 0 and both slots change.
        return !(slot.instance == list.guids[i]) || (!slot.instance.IsZero() && !slot.device);
    };
    bool any = false;
    for (int i = 0; i < SLOTS; ++i) any = any || changed(i);
    if (any) {
        ZAVO_LOG(LOG_DEBUG, "JoyStick::PollDevices", "Gameデバイスの構成が変更されました。");
        for (int i = 0; i < SLOTS; ++i) {
            // Unchanged slots keep their open device and last mask untouched.
            if (!changed(i)) continue;
            JoyStickDevice& slot = block->devices[i];
            slot.instance = list.guids[i];
            ZAVO_LOG(LOG_DEBUG, "JoyStick::PollDevices", "デバイス#{%d}:{%s}", i,
                     platform::GuidText(slot.instance).c_str());
            CloseSlot(slot);
            // The old device's info and mask are cleared first, so a failed open leaves no stale
            // product id or stuck buttons behind.
            slot.deviceInstance = {};
            slot.buttonMask = 0;
            OpenSlot(*block->input, slot);
        }
    }
    int held = 0;
    // The result counts opened devices, not scanned ones, so a found device that could not be
    // opened is left out.
    for (const JoyStickDevice& slot : block->devices) held += slot.device ? 1 : 0;
    return held;
}

int JoyStick::PollButtons() {
    if (!Create()) return -1;
    std::lock_guard<std::mutex> lock(mutex);
    int read = 0;
    for (JoyStickDevice& slot : block->devices) {
        if (!slot.device) continue;
        // A device fresh from OpenSlot is not acquired yet: its first Poll fails, Acquire
        // succeeds, and its buttons are read on the next call.
        if (slot.device->Poll() < 0) {
            // A device that cannot be acquired any more is gone or broken: report no stuck
            // button and ask for a rescan.
            if (slot.device->Acquire() < 0) {
                slot.buttonMask = 0;
                rescanRequested = true;
            }
            continue;
        }
        platform::JoyState state;
        if (slot.device->GetDeviceState(sizeof state, &state) < 0) continue;
        std::uint32_t mask = 0;
        // Button b is pressed when the high bit of its byte is set. Example: buttons 0 and 2 down
        // give mask 5.
        for (int b = 0; b < 16; ++b)
            if (state.buttons[b] & 0x80) mask |= 1u << b;
        slot.buttonMask = mask;
        ++read;
    }
    return read;
}

bool JoyStick::ReopenPending() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!block) return false;
    for (const JoyStickDevice& slot : block->devices)
        if (!slot.instance.IsZero() && !slot.device) return true;
    return false;
}

bool JoyStick::Slot(int index, std::uint32_t& productData1, std::uint32_t& buttonMask) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!block || index < 0 || index >= SLOTS) return false;
    const JoyStickDevice& slot = block->devices[index];
    // A device whose product id reads as zero is treated as no device at all.
    if (!slot.device || slot.deviceInstance.product.data1 == 0) return false;
    productData1 = slot.deviceInstance.product.data1;
    buttonMask = slot.buttonMask;
    return true;
}

std::string JoyStick::DeviceId(std::uint32_t productData1) {
    // Zero-padded to eight upper-case hexadecimal digits, so every id has the same length.
    return zavo_format::Format("{%08X}", productData1);
}

std::string JoyStick::EventText(std::uint32_t productData1, std::uint32_t buttonMask) {
    std::string text = "pos#" + DeviceId(productData1) + ":";
    // Example: mask 5 gives "1010000000000000".
    for (int b = 0; b < 16; ++b) text += (buttonMask >> b) & 1 ? '1' : '0';
    return text;
}
