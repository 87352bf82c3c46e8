/*
 * Translates between key names as browsers report them in KeyboardEvent.code and the numeric key
 * codes and modifier flags used here. Two constant tables are the only source; the lookup maps are
 * built from them on first use and then stay unchanged. The inverse map is derived from the
 * forward one, so a key added to the first table appears in both directions. Code 0 is KeyA, so 0
 * can't serve as a mark for an unknown key.
 */
#include "TDCore/KeyMap.h"

#include <string_view>
#include <utility>

namespace td::KeyMap {

namespace {

// In table order; the codes follow the physical key layout, not the alphabet.
constexpr std::pair<std::string_view, uint16_t> kVirtualKeys[] = {
    {"KeyA", 0}, {"KeyS", 1}, {"KeyD", 2}, {"KeyF", 3}, {"KeyH", 4},
    {"KeyG", 5}, {"KeyZ", 6}, {"KeyX", 7}, {"KeyC", 8}, {"KeyV", 9},
    {"IntlBackslash", 10}, {"KeyB", 11}, {"KeyQ", 12}, {"KeyW", 13}, {"KeyE", 14},
    {"KeyR", 15}, {"KeyY", 16}, {"KeyT", 17}, {"Digit1", 18}, {"Digit2", 19},
    {"Digit3", 20}, {"Digit4", 21}, {"Digit6", 22}, {"Digit5", 23}, {"Equal", 24},
    {"Digit9", 25}, {"Digit7", 26}, {"Minus", 27}, {"Digit8", 28}, {"Digit0", 29},
    {"BracketRight", 30}, {"KeyO", 31}, {"KeyU", 32}, {"BracketLeft", 33}, {"KeyI", 34},
    {"KeyP", 35}, {"Enter", 36}, {"KeyL", 37}, {"KeyJ", 38}, {"Quote", 39},
    {"KeyK", 40}, {"Semicolon", 41}, {"Backslash", 42}, {"Comma", 43}, {"Slash", 44},
    {"KeyN", 45}, {"KeyM", 46}, {"Period", 47}, {"Tab", 48}, {"Space", 49},
    {"Backquote", 50}, {"Backspace", 51}, {"Escape", 53}, {"MetaRight", 54}, {"MetaLeft", 55},
    {"OSRight", 54}, {"OSLeft", 55}, {"ShiftLeft", 56}, {"CapsLock", 57}, {"AltLeft", 58},
    {"ControlLeft", 59}, {"ShiftRight", 60}, {"AltRight", 61}, {"ControlRight", 62}, {"Fn", 63},
    {"F17", 64}, {"NumpadDecimal", 65}, {"NumpadMultiply", 67}, {"NumpadAdd", 69}, {"NumLock", 71},
    {"AudioVolumeUp", 72}, {"AudioVolumeDown", 73}, {"AudioVolumeMute", 74}, {"NumpadDivide", 75},
    {"NumpadEnter", 76}, {"NumpadSubtract", 78}, {"F18", 79}, {"F19", 80}, {"NumpadEqual", 81},
    {"Numpad0", 82}, {"Numpad1", 83}, {"Numpad2", 84}, {"Numpad3", 85}, {"Numpad4", 86},
    {"Numpad5", 87}, {"Numpad6", 88}, {"Numpad7", 89}, {"F20", 90}, {"Numpad8", 91},
    {"Numpad9", 92}, {"IntlYen", 93}, {"IntlRo", 94}, {"NumpadComma", 95}, {"F5", 96},
    {"F6", 97}, {"F7", 98}, {"F3", 99}, {"F8", 100}, {"F9", 101},
    {"Lang2", 102}, {"F11", 103}, {"Lang1", 104}, {"F13", 105}, {"F16", 106},
    {"F14", 107}, {"F10", 109}, {"ContextMenu", 110}, {"F12", 111}, {"F15", 113},
    {"Insert", 114}, {"Help", 114}, {"Home", 115}, {"PageUp", 116}, {"Delete", 117},
    {"F4", 118}, {"End", 119}, {"F2", 120}, {"PageDown", 121}, {"F1", 122},
    {"ArrowLeft", 123}, {"ArrowRight", 124}, {"ArrowDown", 125}, {"ArrowUp", 126},
    // Keys of a PC keyboard that the Mac numbering has no code for, numbered from kPcKeys on.
    {"PrintScreen", kPcKeys},
};

// Left and right keys share a flag, so the flag alone can't tell which side is held. CapsLock has
// a key code but no entry here.
constexpr std::pair<std::string_view, uint64_t> kModifierFlags[] = {
    {"ShiftLeft", kShift},     {"ShiftRight", kShift},     {"ControlLeft", kControl},
    {"ControlRight", kControl}, {"AltLeft", kOption},       {"AltRight", kOption},
    {"MetaLeft", kCommand},    {"MetaRight", kCommand},    {"OSLeft", kCommand},
    {"OSRight", kCommand},     {"Fn", kSecondaryFn},
};

// Older alias names left out of the inverse map so that each code has exactly one name.
bool isAlias(std::string_view name) { return name == "OSLeft" || name == "OSRight" || name == "Help"; }

}  // namespace

// The static is set up once even when several threads make the first call, and callers share the
// one map by reference.
const std::unordered_map<std::string, uint16_t>& virtualKey() {
  static const auto map = [] {
    std::unordered_map<std::string, uint16_t> m;
    for (const auto& [name, key] : kVirtualKeys) m.emplace(name, key);
    return m;
  }();
  return map;
}

const std::unordered_map<std::string, uint64_t>& modifierFlag() {
  static const auto map = [] {
    std::unordered_map<std::string, uint64_t> m;
    for (const auto& [name, flag] : kModifierFlags) m.emplace(name, flag);
    return m;
  }();
  return map;
}

// Some codes have two names: OSLeft and MetaLeft are both 55, Insert and Help both 114. emplace
// keeps the first name it meets and an unordered map has no set order, so without isAlias() either
// could win. OSLeft thus goes to 55 and comes back as MetaLeft. A second name added for an
// existing code must be listed in isAlias() too.
const std::unordered_map<uint16_t, std::string>& code() {
  static const auto map = [] {
    std::unordered_map<uint16_t, std::string> m;
    for (const auto& [name, key] : virtualKey())
      if (!isAlias(name)) m.emplace(key, name);
    return m;
  }();
  return map;
}

}  // namespace td::KeyMap
