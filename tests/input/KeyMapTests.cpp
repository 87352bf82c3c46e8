/*
 * Checks the key tables in both directions: from a key name to its code and modifier flag, and
 * from a code back to a name. Three small helpers turn a failed lookup into an empty optional, so
 * the case tables can state absence as an expected value. The first two tests pin chosen entries,
 * and the last checks sizes and agreement across whole tables, which catches entries the samples
 * miss.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "TDCore/KeyMap.h"

namespace {

using namespace td;

// Absence has to be distinct from zero, because 0 is a real code: KeyA maps to it.
std::optional<uint16_t> vk(const std::string& name) {
  auto it = KeyMap::virtualKey().find(name);
  if (it == KeyMap::virtualKey().end()) return std::nullopt;
  return it->second;
}
std::optional<uint64_t> flag(const std::string& name) {
  auto it = KeyMap::modifierFlag().find(name);
  if (it == KeyMap::modifierFlag().end()) return std::nullopt;
  return it->second;
}
std::optional<std::string> name(uint16_t key) {
  auto it = KeyMap::code().find(key);
  if (it == KeyMap::code().end()) return std::nullopt;
  return it->second;
}

TEST(KeyMap, LooksUpNames) {
  struct Case {
    const char* name;
    std::optional<uint16_t> key;
    // Empty for a key that sets no modifier flag, which includes CapsLock; the left and right keys
    // of a pair share one flag.
    std::optional<uint64_t> flag;
  };
  const Case cases[] = {
      {"KeyA", 0, std::nullopt},          {"KeyT", 17, std::nullopt},
      {"KeyY", 16, std::nullopt},         {"Digit6", 22, std::nullopt},
      {"Digit5", 23, std::nullopt},       {"Enter", 36, std::nullopt},
      {"NumpadEnter", 76, std::nullopt},  {"Backspace", 51, std::nullopt},
      {"Delete", 117, std::nullopt},      {"Backquote", 50, std::nullopt},
      {"IntlBackslash", 10, std::nullopt}, {"NumLock", 71, std::nullopt},
      {"Lang1", 104, std::nullopt},       {"Lang2", 102, std::nullopt},
      {"AudioVolumeUp", 72, std::nullopt}, {"AudioVolumeMute", 74, std::nullopt},
      {"F1", 122, std::nullopt},          {"F20", 90, std::nullopt},
      {"ArrowLeft", 123, std::nullopt},   {"ArrowUp", 126, std::nullopt},
      {"Insert", 114, std::nullopt},      {"Help", 114, std::nullopt},
      {"CapsLock", 57, std::nullopt},     {"Escape", 53, std::nullopt},
      {"ShiftLeft", 56, 0x20000},         {"ShiftRight", 60, 0x20000},
      {"ControlLeft", 59, 0x40000},       {"ControlRight", 62, 0x40000},
      {"AltLeft", 58, 0x80000},           {"AltRight", 61, 0x80000},
      {"MetaLeft", 55, 0x100000},         {"OSLeft", 55, 0x100000},
      {"MetaRight", 54, 0x100000},        {"OSRight", 54, 0x100000},
      {"Fn", 63, 0x800000},
      // Wrong case, a standard name outside the table, the empty name.
      {"Keya", std::nullopt, std::nullopt}, {"NumpadParenLeft", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vk(c.name), c.key) << c.name;
    EXPECT_EQ(flag(c.name), c.flag) << c.name;
  }
}

// Where two names share a code, the inverse keeps one: 114 gives Insert, not Help, and 55 gives
// MetaLeft, not OSLeft.
TEST(KeyMap, InverseHasOneNamePerCode) {
  struct Case {
    uint16_t key;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {0, "KeyA"},   {114, "Insert"}, {55, "MetaLeft"}, {54, "MetaRight"}, {126, "ArrowUp"},
      {52, std::nullopt}, {66, std::nullopt}, {68, std::nullopt}, {70, std::nullopt},
      {77, std::nullopt}, {108, std::nullopt}, {112, std::nullopt}, {127, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(name(c.key), c.name) << c.key;
}

TEST(KeyMap, SizesAndConsistency) {
  EXPECT_EQ(KeyMap::virtualKey().size(), 124u);
  EXPECT_EQ(KeyMap::modifierFlag().size(), 11u);
  // Three fewer than the 124 names, since Insert/Help, MetaLeft/OSLeft and MetaRight/OSRight each
  // share a code. Counted the other way, 127 codes less 7 unnamed plus PrintScreen also make 121.
  EXPECT_EQ(KeyMap::code().size(), 121u);
  // The one PC key beyond the Mac numbering.
  EXPECT_EQ(vk("PrintScreen"), KeyMap::kPcKeys);
  EXPECT_EQ(KeyMap::code().at(KeyMap::kPcKeys), "PrintScreen");
  // Every modifier is also a key; every inverse entry maps back to its own code.
  for (const auto& [n, f] : KeyMap::modifierFlag()) EXPECT_TRUE(vk(n)) << n;
  // The reverse round trip would not hold for every name: Help gives 114, which gives Insert.
  for (const auto& [k, n] : KeyMap::code()) EXPECT_EQ(vk(n), k) << n;
  // Codes 0..126 minus the seven unnamed ones are all present.
  const std::set<uint16_t> unnamed = {52, 66, 68, 70, 77, 108, 112};
  // Checks both ways, so a name newly given to an unnamed code fails here just as a lost one does.
  for (uint16_t k = 0; k <= 126; ++k) EXPECT_EQ(KeyMap::code().count(k), unnamed.count(k) ? 0u : 1u) << k;
}

}  // namespace
