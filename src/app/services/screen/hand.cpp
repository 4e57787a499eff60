/*
 * Turns finger-drag input into bounded values: a spoken phrase into an on/off switch, a 0..1
 * position into a virtual-screen pixel, and a wheel amount into whole notches. The three functions
 * share no state.
 */
#include "app/services/screen/hand.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "app/services/screen/camera.h"

namespace ardun::app {

FingerIntent fingerIntent(std::string_view raw) {
  static const RE2 finger(
      R"((?i)\b(finger[- ]?drag|hand[- ]?(mouse|control|tracking)|gesture[- ]?(mouse|control))\b)");
  static const RE2 off(R"((?i)\b(off|stop|end|quit|disable|deactivate)\b)");
  static const RE2 negation(R"((?i)\b(don'?t|do not|never|no longer)\b)");
  static const RE2 on(R"((?i)\b(start|enable|activate|begin|turn on|switch on|use)\b)");
  const std::string text = PlainApostrophes(raw);
  if (!RE2::PartialMatch(text, finger)) return {};
  // Off words and negations are tested before on words, so "don't start hand tracking" switches
  // off although it contains "start".
  if (RE2::PartialMatch(text, off) || RE2::PartialMatch(text, negation)) return {false, true};
  if (RE2::PartialMatch(text, on)) return {true, true};
  return {};
}

Result<std::pair<int, int>> HandPoint(const platform::Rect& vs, double a, double b) {
  // NaN fails both comparisons, so it is refused too.
  if (!(a >= 0 && a <= 1 && b >= 0 && b <= 1)) return Error("position out of range");
  if (vs.W < 1 || vs.H < 1) return Error("screen unavailable");
  return std::pair<int, int>{vs.X + static_cast<int>(std::trunc(a * (vs.W - 1))),
                             vs.Y + static_cast<int>(std::trunc(b * (vs.H - 1)))};
}

int HandNotches(double a) {
  // NaN would pass through clamp, and casting it to int is undefined; infinities are limited to
  // ±20 like other large values.
  if (std::isnan(a)) return 0;
  return static_cast<int>(std::clamp(std::trunc(a), -20.0, 20.0));
}

}  // namespace ardun::app
