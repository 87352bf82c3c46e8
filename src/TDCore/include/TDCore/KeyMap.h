#pragma once
// Translation between the viewer's physical-key code names (W3C KeyboardEvent.code: "KeyA",
// "ShiftLeft", "ArrowUp", ...) and the host's virtual key codes (the macOS virtual key numbering,
// which the input back ends translate to their own system's key codes).
//
// Threading: the maps are built once on first use (thread-safe) and never change afterwards;
// they may be read from any thread.
#include <cstdint>
#include <string>
#include <unordered_map>

namespace td::KeyMap {

// Event modifier flags (the bit values of the system's event flags).
inline constexpr uint64_t kShift = 0x20000;
inline constexpr uint64_t kControl = 0x40000;
inline constexpr uint64_t kOption = 0x80000;
inline constexpr uint64_t kCommand = 0x100000;
inline constexpr uint64_t kSecondaryFn = 0x800000;

// Virtual key codes of PC keys that the macOS numbering lacks start here (0x80: "PrintScreen").
inline constexpr uint16_t kPcKeys = 0x80;

// Code name → virtual key code (124 entries; three codes have two names).
const std::unordered_map<std::string, uint16_t>& virtualKey();
// Code name → modifier flag, for the modifier keys only (11 entries; CapsLock is not one).
const std::unordered_map<std::string, uint64_t>& modifierFlag();
// Virtual key code → code name (121 entries): the inverse of virtualKey without the older alias
// names "OSLeft", "OSRight" and "Help".
const std::unordered_map<uint16_t, std::string>& code();

}  // namespace td::KeyMap
