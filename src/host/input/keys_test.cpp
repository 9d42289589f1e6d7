/*
 * Checks the key table through its two public functions: chosen names against keys written out by
 * hand, then properties of the whole table that a wrong row would upset.
 */
#include "src/host/input/keys.h"

#include <set>

#include <gtest/gtest.h>

namespace corvane::host::input {
namespace {

// Takes the whole usage variant, so one helper serves rows with a keyboard usage, a consumer usage
// or none.
KeyCode scan(std::uint16_t code, bool extended, std::variant<NoUsage, KeyboardUsage, ConsumerUsage> hid) {
  return KeyCode{ScanCode{code, extended}, hid};
}

TEST(KeyTable, LooksUpWhatTheTableSays) {
  struct Case {
    std::string_view name;
    std::optional<KeyCode> key;
  };
  // Enter with NumpadEnter tests the extended flag, F23 with F24 a gap in the scan codes (0x6E,
  // then 0x76). The last rows are near misses in case, spaces or number, and names the table
  // lacks.
  const Case cases[] = {
      {"KeyA", scan(0x1E, false, KeyboardUsage{0x04})},
      {"KeyZ", scan(0x2C, false, KeyboardUsage{0x1D})},
      {"KeyM", scan(0x32, false, KeyboardUsage{0x10})},
      {"Digit1", scan(0x02, false, KeyboardUsage{0x1E})},
      {"Digit0", scan(0x0B, false, KeyboardUsage{0x27})},
      {"F10", scan(0x44, false, KeyboardUsage{0x43})},
      {"F11", scan(0x57, false, KeyboardUsage{0x44})},
      {"F13", scan(0x64, false, KeyboardUsage{0x68})},
      {"F23", scan(0x6E, false, KeyboardUsage{0x72})},
      {"F24", scan(0x76, false, KeyboardUsage{0x73})},
      {"Numpad7", scan(0x47, false, KeyboardUsage{0x5F})},
      {"Numpad0", scan(0x52, false, KeyboardUsage{0x62})},
      {"NumpadEnter", scan(0x1C, true, KeyboardUsage{0x58})},
      {"Enter", scan(0x1C, false, KeyboardUsage{0x28})},
      {"NumLock", scan(0x45, true, KeyboardUsage{0x53})},
      {"Pause", KeyCode{VirtualKey{0x13}, KeyboardUsage{0x48}}},
      {"Power", scan(0x5E, true, NoUsage{})},
      {"WakeUp", scan(0x63, true, NoUsage{})},
      {"AudioVolumeUp", scan(0x30, true, ConsumerUsage{0x0E9})},
      {"BrowserBack", scan(0x6A, true, ConsumerUsage{0x224})},
      {"Lang1", scan(0xF2, false, KeyboardUsage{0x90})},
      {"Lang2", scan(0xF1, false, KeyboardUsage{0x91})},
      {"keya", std::nullopt},
      {"KeyA ", std::nullopt},
      {" KeyA", std::nullopt},
      {"", std::nullopt},
      {"Fn", std::nullopt},
      {"Copy", std::nullopt},
      {"Eject", std::nullopt},
      {"F25", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_key_code(c.name), c.key) << c.name;
}

TEST(KeyTable, HasItsEntriesOnceAndTwoNamesForEachMetaKey) {
  auto names = key_code_names();
  EXPECT_EQ(names.size(), 149u);
  // A set drops duplicates, so a name entered twice makes it smaller than the list.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 149u);
  int by_virtual_key = 0, consumer = 0, without_usage = 0;
  for (auto n : names) {
    auto k = lookup_key_code(n);
    // Stops the test here, since the lines below read through the optional.
    ASSERT_TRUE(k) << n;
    by_virtual_key += std::holds_alternative<VirtualKey>(k->win) ? 1 : 0;
    consumer += std::holds_alternative<ConsumerUsage>(k->hid) ? 1 : 0;
    without_usage += std::holds_alternative<NoUsage>(k->hid) ? 1 : 0;
  }
  EXPECT_EQ(by_virtual_key, 1);
  // With the three rows without a usage, this leaves 128 keyboard usages.
  EXPECT_EQ(consumer, 18);
  EXPECT_EQ(without_usage, 3);
  EXPECT_EQ(lookup_key_code("MetaLeft"), lookup_key_code("OSLeft"));
  EXPECT_EQ(lookup_key_code("MetaRight"), lookup_key_code("OSRight"));
  // Also fails when both names are missing, which the two equalities above would accept.
  EXPECT_NE(lookup_key_code("MetaLeft"), lookup_key_code("MetaRight"));
}

}  // namespace
}  // namespace corvane::host::input
