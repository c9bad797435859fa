#pragma once
// Inside the input layer: the two backends and the pieces of the evdev one that need no device,
// so tables can test them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/input/input.h"

namespace platform {

int CreateEvdevInterface(std::unique_ptr<InputInterface>& out, const std::string& folder);
int CreateScriptedInterface(std::unique_ptr<InputInterface>& out);

// True when the platform settings choose the scripted backend.
bool ScriptedInputSelected();
// <root>/input/script.txt.
std::string InputScriptPath();
// Wakes every open InputDeviceWatch as for a change (the script's unplug and plug steps).
void NotifyInputWatches();
// How many times the scripted backend has looked at its file (tests).
std::size_t ScriptLooksForTest();

namespace evdev {

// Key codes that make a node a game controller: joystick and gamepad buttons, and the extra
// "trigger happy" buttons.
bool IsGameController(const std::uint8_t* keyBits, std::size_t bytes);
// The button codes a node has, in the joystick driver's order: 0x120 up to the last key code,
// then 0x100 to 0x11F. Button i of the state is the i-th of them.
std::vector<int> ButtonCodes(const std::uint8_t* keyBits, std::size_t bytes);
// The button bytes of the state (0x80 pressed) from the key state bitmap.
void FillButtons(const std::vector<int>& codes, const std::uint8_t* keyState, std::size_t bytes,
                 std::uint8_t buttons[128]);
// Product GUID: Data1 = (product << 16) | vendor.
Guid ProductGuid(std::uint16_t vendor, std::uint16_t product);
// A stable, non-zero instance id from what the kernel tells of the unit. The node's name is
// taken in only when the unit has neither a physical path nor a serial number (virtual devices),
// so two such units stay apart.
Guid InstanceGuid(const std::string& phys, const std::string& uniq, std::uint16_t bus,
                  std::uint16_t vendor, std::uint16_t product, const std::string& node);
// The names "event<N>" in the folder, by N.
std::vector<std::string> EventNodes(const std::string& folder);

}  // namespace evdev
}  // namespace platform
