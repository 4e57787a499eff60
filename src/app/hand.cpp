/*
 * Turns spoken text into an on or off intent for finger control, and hand readings into screen
 * positions and scroll steps. The number helpers check or clamp their input before converting to
 * int, because converting NaN or an out-of-range double is undefined.
 */
#include "app/hand.h"

#include <algorithm>
#include <cmath>
#include <regex>

#include "app/camera.h"

namespace ardun::app {

FingerIntent fingerIntent(std::string_view raw) {
  static const auto flags = std::regex::icase | std::regex::ECMAScript;
  static const std::regex finger(
      R"(\b(finger[- ]?drag|hand[- ]?(mouse|control|tracking)|gesture[- ]?(mouse|control))\b)",
      flags);
  static const std::regex off(R"(\b(off|stop|end|quit|disable|deactivate)\b)", flags);
  static const std::regex negation(R"(\b(don'?t|do not|never|no longer)\b)", flags);
  static const std::regex on(R"(\b(start|enable|activate|begin|turn on|switch on|use)\b)", flags);
  const std::string text = PlainApostrophes(raw);
  if (!std::regex_search(text, finger)) return {};
  // Off and negation are tested before on, so "don't start hand tracking" gives {false, true}
  // although "start" matches too.
  if (std::regex_search(text, off) || std::regex_search(text, negation)) return {false, true};
  if (std::regex_search(text, on)) return {true, true};
  return {};
}

Result<std::pair<int, int>> HandPoint(const platform::Rect& vs, double a, double b) {
  // NaN fails both comparisons, so it is refused too.
  if (!(a >= 0 && a <= 1 && b >= 0 && b <= 1)) return Error("position out of range");
  if (vs.W < 1 || vs.H < 1) return Error("screen unavailable");
  // Scaling by W - 1 keeps the point inside the rectangle: at W = 1920, a = 1 gives X + 1919 and a
  // = 0.5 gives X + 959.
  return std::pair<int, int>{vs.X + static_cast<int>(std::trunc(a * (vs.W - 1))),
                             vs.Y + static_cast<int>(std::trunc(b * (vs.H - 1)))};
}

int HandNotches(double a) {
  if (std::isnan(a)) return 0;
  // Clamping comes before the cast, so huge or infinite values end at 20 or -20. Fractions drop
  // toward zero: -3.7 gives -3.
  return static_cast<int>(std::clamp(std::trunc(a), -20.0, 20.0));
}

}  // namespace ardun::app
