/*
 * Fits rectangles into a work area and converts the geometry types to and from JSON. The larger
 * types build on the Rect conversions, so the keys of a rectangle are defined in one place.
 */
#include "platform/geometry.h"

#include <algorithm>

#include "base/json.h"

namespace ardun::platform {

// The size is cut first, so a.W - w is not negative and pulling the right edge back cannot push x
// left of the area. With a 1920 wide area at 0, x 1800 and width 300 end at 2100, so x becomes
// 1920 - 300 = 1620.
Rect ClampRect(Rect r, Rect a) {
  if (a.W < 1 || a.H < 1) return r;
  int w = std::min(r.W, a.W);
  int h = std::min(r.H, a.H);
  // 64-bit sums: edges near INT_MAX must not overflow.
  int64_t x = std::max(r.X, a.X);
  if (x + w > int64_t{a.X} + a.W) x = int64_t{a.X} + a.W - w;
  int64_t y = std::max(r.Y, a.Y);
  if (y + h > int64_t{a.Y} + a.H) y = int64_t{a.Y} + a.H - h;
  return Rect{static_cast<int>(x), static_cast<int>(y), w, h};
}

void to_json(Json& j, const Rect& r) { j = Json{{"x", r.X}, {"y", r.Y}, {"w", r.W}, {"h", r.H}}; }
void from_json(const Json& j, Rect& r) {
  json::GetTo(j, "x", r.X);
  json::GetTo(j, "y", r.Y);
  json::GetTo(j, "w", r.W);
  json::GetTo(j, "h", r.H);
}
void to_json(Json& j, const HitArea& h) {
  // Assigns the whole object, so it must come before "round" is added.
  to_json(j, h.R);
  j["round"] = h.Round;
}
void from_json(const Json& j, HitArea& h) {
  from_json(j, h.R);
  json::GetTo(j, "round", h.Round);
}
void to_json(Json& j, const WindowGeom& g) {
  j = Json{{"window", g.Window}, {"work", g.Work}, {"scale", g.Scale}};
}
void from_json(const Json& j, WindowGeom& g) {
  json::GetTo(j, "window", g.Window);
  json::GetTo(j, "work", g.Work);
  json::GetTo(j, "scale", g.Scale);
}

}  // namespace ardun::platform
