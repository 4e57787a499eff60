// Finger drag from the back end's side: the spoken switch, and the pointer
// commands the page's hand tracking sends (moves over the whole virtual
// screen, the left button and the wheel), through the platform's synthetic input.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/geometry.h"

namespace ardun::app {

// Whether a spoken command switches finger drag: `matched` false when it does
// not (a question that only names finger drag goes to the assistant).
struct FingerIntent {
  bool on = false;
  bool matched = false;
};
FingerIntent fingerIntent(std::string_view text);

// The screen point of the position (a, b), each in 0..1, on the virtual
// screen `vs`: 0..1 spans every monitor edge to edge. "position out of range"
// or "screen unavailable".
Result<std::pair<int, int>> HandPoint(const platform::Rect& vs, double a, double b);

// The wheel notches of a "scroll" command: `a` rounded towards zero, limited to −20..20.
int HandNotches(double a);

}  // namespace ardun::app
