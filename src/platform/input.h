// Synthetic mouse and keyboard input through the X server's XTest extension.
// Stateless; safe from any thread (each call uses an X connection of its own;
// events of concurrent callers interleave). Click, TypeText and KeyCombo block
// their caller for the length of their pauses.
//
// Without an X display, or on a server without XTest, every call fails with a
// sentence saying so.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ardun::platform {

// Moves the pointer to (x, y) in screen coordinates.
Status MoveMouse(int x, int y);

// Where the pointer is, in screen coordinates, and whether the left button is held.
struct Pointer {
  int x = 0;
  int y = 0;
  bool left_down = false;
};
Result<Pointer> PointerPosition();

// Moves to (x, y), then presses and releases the button (30 ms down, 60 ms
// after), twice for a double click. "right" and "middle" choose those buttons;
// every other name, "" and "Right" included, the left one.
Status Click(int x, int y, std::string_view button, bool double_click);

// Presses (down) or releases one button where the pointer is (same names as Click).
Status MouseButton(std::string_view button, bool down);

// Turns the wheel by `notches`: positive up (away from the user), negative down.
Status Scroll(int notches);

// Types `text` (at most 5000 bytes, else "text too long" and nothing is typed)
// one character at a time, 4 ms apart; a line feed presses Enter. Characters
// the keyboard map lacks are typed through a spare key code mapped to them.
Status TypeText(std::string_view text);

// Presses the keys of a combination such as "ctrl+shift+s" in the order written
// (15 ms after each) and releases them in reverse order (10 ms after each).
Status KeyCombo(std::string_view combo);

// The virtual-key codes of a combination: blanks removed, upper-cased, split
// at "+"; names of the key table, "0"-"9", "A"-"Z", "F1"-"F24". Fails with "bad
// key PART", "unknown key PART" or, past 4 keys, "bad key combination".
Result<std::vector<uint32_t>> ParseKeyCombo(std::string_view combo);

}  // namespace ardun::platform
