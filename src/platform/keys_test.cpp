/*
 * Checks the two key-text parsers against tables, and the length limit on typed text. No X display
 * is needed for the input.cpp cases: `ParseKeyCombo` works on text alone, and `TypeText` tests the
 * length before it opens a connection.
 */
#include <gtest/gtest.h>

#include "platform/hotkeys.h"
#include "platform/input.h"

namespace ardun::platform {
namespace {

TEST(Accel, ParseAccelTable) {
  struct Case {
    const char* text;
    // `mods` is the sum of the modifier bits: Ctrl+Shift is 2 + 4 = 6. A repeated modifier counts
    // once, so Ctrl+Ctrl+Alt is 3.
    uint32_t mods, key;
    bool ok;
  } cases[] = {
      {"ctrl+shift+k", 6, 75, true},    {"  Ctrl+Shift+K \t", 6, 75, true},
      {"Ctrl + K", 0, 0, false},        {"K", 0, 0, false},
      {"Alt+F12", 1, 123, true},        {"Alt+F25", 0, 0, false},
      {"Alt+FX", 0, 0, false},          {"Alt+F0", 0, 0, false},
      {"Win+Space", 8, 32, true},       {"Ctrl+Ctrl+Alt+1", 3, 49, true},
      {"Ctrl+NumDivide", 2, 111, true}, {"Ctrl+Alt+Shift+Win+F24", 15, 135, true},
      {"Ctrl+", 0, 0, false},           {"Meta+K", 0, 0, false},
      {"Ctrl+K+L", 0, 0, false},
  };
  for (const auto& c : cases) {
    Accel a = ParseAccel(c.text);
    EXPECT_EQ(a.ok, c.ok) << c.text;
    // A failed parse promises only `ok` false and `key` 0, so `mods` is then compared with itself.
    EXPECT_EQ(a.mods, c.ok ? c.mods : a.mods) << c.text;
    EXPECT_EQ(a.key, c.key) << c.text;
  }
}

// Unlike an accelerator, a combination may have blanks around "+" and needs no modifier. F13 gives
// 111 + 13 = 124.
TEST(KeyComboParse, Table) {
  struct Case {
    const char* text;
    std::vector<uint32_t> keys;
    const char* error;
  } cases[] = {
      {"ctrl+shift+s", {17, 16, 83}, nullptr},
      {"ctrl + shift + s", {17, 16, 83}, nullptr},
      {"F13", {124}, nullptr},
      {"escape", {27}, nullptr},
      {"win+playpause", {91, 179}, nullptr},
      {"F25", {}, "bad key F25"},
      {"F1/", {}, "bad key F1/"},
      {"ctrl+alt+shift+win+a", {}, "bad key combination"},
      {"", {}, "unknown key "},
      {"ctrl+", {}, "unknown key "},
      {"ctrl+hyper", {}, "unknown key HYPER"},
  };
  for (const auto& c : cases) {
    auto r = ParseKeyCombo(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.keys) << c.text;
    }
  }
}

TEST(Input, TooLongTextIsRefusedBeforeAnythingIsTyped) {
  auto s = TypeText(std::string(5001, 'a'));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "text too long");
}

}  // namespace
}  // namespace ardun::platform
