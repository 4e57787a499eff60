// The program's own floating windows, found by their X window class: turned
// into tool windows (no taskbar entry, kept above others, no frame), measured,
// moved within the work area of their monitor, and cut to clickable areas.
//
// No function reports an error: a missing window, a missing X display or a
// refused size is the false / empty answer, and the caller falls back to the
// shell's own window functions. Safe from any thread; shape changes are
// serialised by one lock of the package.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/geometry.h"

namespace ardun::platform {

// The class name of the floating widget's window.
inline constexpr std::string_view kWidgetWindowClass = "ArdunWidgetWindow";

// Makes the window a tool window kept above others, without a taskbar or
// pager entry. True when the window was found.
bool MakeToolWindow(std::string_view window_class);

// Asks the window manager to draw no frame around the window. True when found.
bool DisableNonClientDraw(std::string_view window_class);

// Whether the window is mapped and viewable (false when it is not found).
bool WindowMapped(std::string_view window_class);

// The window's outer rectangle, the work area of its monitor and its scale
// (the desktop's Xft.dpi / 96 when that lies in 48..960 DPI, else 1).
std::optional<WindowGeom> GetWindowGeom(std::string_view window_class);

// The work area (monitor minus panels and docks) of the monitor nearest to `r`.
std::optional<Rect> WorkAreaFor(Rect r);

// Moves and sizes the window to (x, y, w, h) fitted with ClampRect into the
// work area of the monitor nearest to that rectangle, and raises it. Width and
// height must each be 1..8192. Returns the rectangle applied.
std::optional<Rect> SetWindowBounds(std::string_view window_class, int x, int y, int w, int h);

// Limits where the window takes pointer input to the union of `areas` (window
// coordinates; round areas are their inscribed ellipse; areas without width or
// height are skipped). An empty union leaves a 1 × 1 area at the top-left
// corner, so the window never becomes wholly clickable. True when found.
bool SetHitAreas(std::string_view window_class, const std::vector<HitArea>& areas);

// The rectangles that make up the input area SetHitAreas gives for `areas`
// (exposed so that the shape can be checked without a window).
std::vector<Rect> HitRectangles(const std::vector<HitArea>& areas);

}  // namespace ardun::platform
