// Rectangles of screens and windows, and fitting one into a work area.
// Plain values; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace ardun::platform {

// A rectangle in screen pixels. JSON {"x","y","w","h"}.
struct Rect {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  bool operator==(const Rect&) const = default;
};

// One clickable area of a window, in window coordinates; `Round` selects the
// ellipse inscribed in the rectangle. JSON {"x","y","w","h","round"}.
struct HitArea {
  Rect R;
  bool Round = false;
  bool operator==(const HitArea&) const = default;
};

// A window's outer rectangle, the work area of its monitor (without panels and
// docks) and its scale (DPI / 96). JSON {"window","work","scale"}.
struct WindowGeom {
  Rect Window;
  Rect Work;
  double Scale = 1;
  bool operator==(const WindowGeom&) const = default;
};

// `r` fitted into the work area `a`: never larger than `a`, moved inside it
// when it sticks out. A work area narrower or lower than 1 returns `r` unchanged.
Rect ClampRect(Rect r, Rect a);

void to_json(nlohmann::ordered_json& j, const Rect& r);
void from_json(const nlohmann::ordered_json& j, Rect& r);
void to_json(nlohmann::ordered_json& j, const HitArea& h);
void from_json(const nlohmann::ordered_json& j, HitArea& h);
void to_json(nlohmann::ordered_json& j, const WindowGeom& g);
void from_json(const nlohmann::ordered_json& j, WindowGeom& g);

}  // namespace ardun::platform
