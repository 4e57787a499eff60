/*
 * Finds this process's own X windows by class and measures or changes them: type and state hints,
 * frame, place, size and input shape. A call that names a window gets a fresh connection and the
 * window id from FindOwnWindow and keeps neither after it returns, so no id goes stale between
 * calls. Functions that change a window end with XSync, so the server has processed their requests
 * before the connection is dropped. Placement relies on WorkAreaOn to choose a monitor and trim it
 * to the desktop's work area. Shape changes share one mutex.
 */
#include "platform/window.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/xconn.h"

namespace ardun::platform {
namespace {

// The static is built on first use, which the language makes thread-safe, so callers need no
// set-up step.
std::mutex& RegionMutex() {
  static std::mutex mu;  // serialises every change of a window's input shape
  return mu;
}

// Either half of WM_CLASS may match, the class or the instance name. Xlib allocates both strings
// and either can be null, so each is tested and freed on its own, after the comparison.
bool ClassMatches(Display* d, ::Window w, std::string_view cls) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  bool match = (hint.res_class && cls == hint.res_class) || (hint.res_name && cls == hint.res_name);
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

// A window without a _NET_WM_PID counts as not ours. Xlib returns format-32 items as long, which
// is 8 bytes on 64-bit Linux, hence the cast to unsigned long and not to a 32-bit type.
bool OwnedByThisProcess(const x11::Conn& c, ::Window w) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(c.get(), w, c.atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type,
                         &format, &n, &after, &data) != Success ||
      !data)
    return false;
  bool own = format == 32 && n == 1 &&
             static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == ::getpid();
  XFree(data);
  return own;
}

// Walks the top of the window tree (client windows sit directly under the
// root, or under a window manager's frame) for a window of this process with
// the class. Another program's window of the same class is never returned.
::Window Find(const x11::Conn& c, ::Window parent, std::string_view cls, int depth) {
  ::Window root_ret, parent_ret, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(c.get(), parent, &root_ret, &parent_ret, &children, &n)) return 0;
  ::Window found = 0;
  // XQueryTree lists children from bottom to top, so the index counts down. It is tested before it
  // is decremented, so an unsigned i stops correctly at 0 and an empty list never enters the body.
  for (unsigned i = n; i-- > 0 && !found;)  // topmost first
    if (ClassMatches(c.get(), children[i], cls) && OwnedByThisProcess(c, children[i]))
      found = children[i];
  // The whole level is tried before any child is entered, so a window directly under the root wins
  // over one inside a frame. With the starting depth of 2, grandchildren of the root are tested
  // but not entered.
  for (unsigned i = n; depth > 1 && i-- > 0 && !found;)
    found = Find(c, children[i], cls, depth - 1);
  if (children) XFree(children);
  return found;
}

// The window id travels with the connection it was found on, which therefore stays open while the
// caller works on the window.
struct Found {
  x11::Conn conn;
  ::Window win;
};

std::optional<Found> FindOwnWindow(std::string_view cls) {
  // An empty class would match a window whose class strings are empty, and one containing a NUL
  // could match no C string.
  if (cls.empty() || cls.find('\0') != std::string_view::npos) return std::nullopt;
  auto c = x11::Conn::Open();
  if (!c) return std::nullopt;
  x11::ErrorTrap trap(c->get());  // windows may vanish while we look
  ::Window w = Find(*c, c->root(), cls, 2);
  // X errors arrive asynchronously, so the trap is synced before the result is believed; an error
  // caught during the walk discards even a window that was found.
  if (trap.Sync() != Success || !w) return std::nullopt;
  return Found{std::move(*c), w};
}

// Sends an EWMH _NET_WM_STATE change for a mapped window; an unmapped one takes
// the property directly, which MakeToolWindow also writes.
void AddWmState(const x11::Conn& c, ::Window w, Atom a, Atom b) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = c.atom("_NET_WM_STATE");
  e.xclient.format = 32;
  e.xclient.data.l[0] = 1;  // add
  e.xclient.data.l[1] = static_cast<long>(a);
  e.xclient.data.l[2] = static_cast<long>(b);
  e.xclient.data.l[3] = 1;  // from a normal application
  // The event goes to the root with these masks because that is where a window manager listens;
  // the window to change is named inside the event.
  XSendEvent(c.get(), c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

// Reads at most 1024 items. A missing property or one of another type or format gives an empty
// list, so callers check the size before they index.
std::vector<long> CardinalList(const x11::Conn& c, ::Window w, const char* name) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(c.get(), w, c.atom(name), 0, 1024, False, XA_CARDINAL, &type, &format, &n,
                         &after, &data) == Success &&
      data && format == 32) {
    const long* v = reinterpret_cast<const long*>(data);
    out.assign(v, v + n);
  }
  if (data) XFree(data);
  return out;
}

// The shared area in square pixels. Right and bottom edges are formed in 64 bits so that X + W
// cannot overflow an int. Both sides must be positive before multiplying, since two negative gaps
// would give a positive area.
int64_t Overlap(Rect a, Rect b) {
  int64_t w = std::min<int64_t>(int64_t{a.X} + a.W, int64_t{b.X} + b.W) - std::max(a.X, b.X);
  int64_t h = std::min<int64_t>(int64_t{a.Y} + a.H, int64_t{b.Y} + b.H) - std::max(a.Y, b.Y);
  return w > 0 && h > 0 ? w * h : 0;
}

// The square of the gap between the nearest edges, enough for comparing distances without a root.
// An axis on which the two overlap or touch adds 0. For (0,0,10,10) and (13,14,5,5) the gaps are 3
// and 4, giving 25.
int64_t Distance(Rect a, Rect b) {
  auto gap = [](int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
    return a1 < b0 ? b0 - a1 : (b1 < a0 ? a0 - b1 : 0);
  };
  int64_t dx = gap(a.X, int64_t{a.X} + a.W, b.X, int64_t{b.X} + b.W);
  int64_t dy = gap(a.Y, int64_t{a.Y} + a.H, b.Y, int64_t{b.Y} + b.H);
  return dx * dx + dy * dy;
}

// Rectangles that merely touch count as apart and give a default Rect, which WorkAreaOn turns down
// by testing W and H.
Rect Intersect(Rect a, Rect b) {
  int x0 = std::max(a.X, b.X), y0 = std::max(a.Y, b.Y);
  int64_t x1 = std::min<int64_t>(int64_t{a.X} + a.W, int64_t{b.X} + b.W);
  int64_t y1 = std::min<int64_t>(int64_t{a.Y} + a.H, int64_t{b.Y} + b.H);
  if (x1 <= x0 || y1 <= y0) return {};
  return Rect{x0, y0, static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

std::optional<Rect> WorkAreaOn(const x11::Conn& c, Rect r) {
  Display* d = c.get();
  Screen* s = DefaultScreenOfDisplay(d);
  std::vector<Rect> monitors;
  int ev, err;
  if (XRRQueryExtension(d, &ev, &err)) {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(d, c.root(), True, &n);
    for (int i = 0; m && i < n; ++i) monitors.push_back({m[i].x, m[i].y, m[i].width, m[i].height});
    if (m) XRRFreeMonitors(m);
  }
  // Without XRandR, or when it lists no monitor, the whole screen counts as one, so monitors[0]
  // below exists.
  if (monitors.empty()) monitors.push_back({0, 0, WidthOfScreen(s), HeightOfScreen(s)});
  // The monitor sharing most area with r, else the closest one.
  Rect best = monitors[0];
  // Starting at -1 lets the first monitor win its round even with no overlap. Distance decides
  // only while nothing overlaps: for 1280-wide monitors at x 0 and 1280 and a rectangle at x 3000,
  // the gaps are 1720 and 440, so the second wins.
  int64_t best_overlap = -1, best_dist = INT64_MAX;
  for (const Rect& m : monitors) {
    int64_t o = Overlap(r, m), dist = Distance(r, m);
    if (o > best_overlap || (o == 0 && best_overlap == 0 && dist < best_dist)) {
      best = m;
      best_overlap = o;
      best_dist = dist;
    }
  }
  // _NET_WORKAREA holds one rectangle per desktop, spanning all monitors; the
  // monitor's part of the current desktop's one is its work area.
  std::vector<long> wa = CardinalList(c, c.root(), "_NET_WORKAREA");
  std::vector<long> cur = CardinalList(c, c.root(), "_NET_CURRENT_DESKTOP");
  size_t desk = cur.empty() ? 0 : static_cast<size_t>(cur[0]);
  // Each desktop takes four items, so desktop 2 uses items 8 to 11 and needs a list of at least
  // 12.
  if (wa.size() >= 4 * (desk + 1)) {
    Rect area{static_cast<int>(wa[4 * desk]), static_cast<int>(wa[4 * desk + 1]),
              static_cast<int>(wa[4 * desk + 2]), static_cast<int>(wa[4 * desk + 3])};
    // A work area that misses the chosen monitor is ignored and the full monitor is returned.
    Rect in = Intersect(best, area);
    if (in.W > 0 && in.H > 0) return in;
  }
  return best;
}

// Xlib reads this resource string when the connection is opened, so a new connection per call
// notices a changed DPI. Text that is not a number parses as 0, falls outside the range and gives
// 1.
double ScaleOf(Display* d) {
  const char* res = XResourceManagerString(d);
  if (!res) return 1;
  const char* p = std::strstr(res, "Xft.dpi:");
  if (!p) return 1;
  double dpi = std::strtod(p + 8, nullptr);
  return dpi >= 48 && dpi <= 960 ? dpi / 96 : 1;
}

// A band of 1-pixel rows per ellipse line, so the shape follows the curve.
void AppendEllipse(const Rect& r, std::vector<Rect>& out) {
  // HitRectangles passes only areas with a positive height, so the division by b below is never by
  // zero.
  double a = r.W / 2.0, b = r.H / 2.0;
  for (int y = 0; y < r.H; ++y) {
    // Each row is sampled at its middle. For a 4 × 4 area, row 0 has dy = -0.75 and half = 1.32,
    // so it spans x 1 to 3; row 1 has half = 1.94 and spans 0 to 4.
    double dy = (y + 0.5 - b) / b;
    double half = a * std::sqrt(std::max(0.0, 1 - dy * dy));
    int x0 = static_cast<int>(std::lround(a - half));
    int x1 = static_cast<int>(std::lround(a + half));
    if (x1 > x0) out.push_back({r.X + x0, r.Y + y, x1 - x0, 1});
  }
}

}  // namespace

// Boxes and ellipse rows are appended as they come and may overlap, which is why SetHitAreas
// declares the list Unsorted.
std::vector<Rect> HitRectangles(const std::vector<HitArea>& areas) {
  std::vector<Rect> out;
  for (const HitArea& a : areas) {
    if (a.R.W <= 0 || a.R.H <= 0) continue;
    if (a.Round)
      AppendEllipse(a.R, out);
    else
      out.push_back(a.R);
  }
  if (out.empty()) out.push_back({0, 0, 1, 1});
  return out;
}

bool MakeToolWindow(std::string_view window_class) {
  auto f = FindOwnWindow(window_class);
  if (!f) return false;
  const x11::Conn& c = f->conn;
  Atom utility = c.atom("_NET_WM_WINDOW_TYPE_UTILITY");
  XChangeProperty(c.get(), f->win, c.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&utility), 1);
  Atom states[] = {c.atom("_NET_WM_STATE_SKIP_TASKBAR"), c.atom("_NET_WM_STATE_SKIP_PAGER"),
                   c.atom("_NET_WM_STATE_ABOVE")};
  // Appending keeps states the window already has, where replacing would drop them.
  XChangeProperty(c.get(), f->win, c.atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeAppend,
                  reinterpret_cast<unsigned char*>(states), 3);
  // Three states need two messages, as one carries at most two atoms; the 0 marks the unused slot.
  AddWmState(c, f->win, states[0], states[1]);
  AddWmState(c, f->win, states[2], 0);
  XSync(c.get(), False);
  return true;
}

bool WindowMapped(std::string_view window_class) {
  auto f = FindOwnWindow(window_class);
  if (!f) return false;
  XWindowAttributes a{};
  // IsViewable also requires every ancestor to be mapped, so a mapped window inside an unmapped
  // frame gives false.
  return XGetWindowAttributes(f->conn.get(), f->win, &a) != 0 && a.map_state == IsViewable;
}

bool DisableNonClientDraw(std::string_view window_class) {
  auto f = FindOwnWindow(window_class);
  if (!f) return false;
  // Motif hints: flags = decorations given, decorations = none.
  long hints[5] = {2, 0, 0, 0, 0};
  Atom motif = f->conn.atom("_MOTIF_WM_HINTS");
  // Format 32 makes Xlib read the data as an array of long, so the hints must not become 32-bit
  // integers.
  XChangeProperty(f->conn.get(), f->win, motif, motif, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(hints), 5);
  XSync(f->conn.get(), False);
  return true;
}

std::optional<WindowGeom> GetWindowGeom(std::string_view window_class) {
  auto f = FindOwnWindow(window_class);
  if (!f) return std::nullopt;
  Display* d = f->conn.get();
  XWindowAttributes attr;
  int x = 0, y = 0;
  ::Window child;
  x11::ErrorTrap trap(d);
  // The window's origin is translated to the root because attr.x and attr.y are relative to the
  // parent, which may be a window manager's frame.
  if (!XGetWindowAttributes(d, f->win, &attr) ||
      !XTranslateCoordinates(d, f->win, f->conn.root(), 0, 0, &x, &y, &child) ||
      trap.Sync() != Success)
    return std::nullopt;
  WindowGeom g;
  g.Window = {x, y, attr.width, attr.height};
  // The outer rectangle includes the frame the window manager drew, if any.
  std::vector<long> ext = CardinalList(f->conn, f->win, "_NET_FRAME_EXTENTS");
  // The extents are left, right, top, bottom. A 300 × 200 client at (104,130) with 4, 4, 30, 4
  // becomes (100,100) with size 308 × 234.
  if (ext.size() == 4) {
    g.Window.X -= static_cast<int>(ext[0]);
    g.Window.Y -= static_cast<int>(ext[2]);
    g.Window.W += static_cast<int>(ext[0] + ext[1]);
    g.Window.H += static_cast<int>(ext[2] + ext[3]);
  }
  auto work = WorkAreaOn(f->conn, g.Window);
  if (!work) return std::nullopt;
  g.Work = *work;
  g.Scale = ScaleOf(d);
  return g;
}

std::optional<Rect> WorkAreaFor(Rect r) {
  auto c = x11::Conn::Open();
  if (!c) return std::nullopt;
  return WorkAreaOn(*c, r);
}

std::optional<Rect> SetWindowBounds(std::string_view window_class, int x, int y, int w, int h) {
  if (w < 1 || w > 8192 || h < 1 || h > 8192) return std::nullopt;
  auto f = FindOwnWindow(window_class);
  if (!f) return std::nullopt;
  // The requested rectangle picks the monitor, not the present position, so a window can be sent
  // to another monitor.
  auto work = WorkAreaOn(f->conn, Rect{x, y, w, h});
  if (!work) return std::nullopt;
  Rect fit = ClampRect(Rect{x, y, w, h}, *work);
  XMoveResizeWindow(f->conn.get(), f->win, fit.X, fit.Y, static_cast<unsigned>(fit.W),
                    static_cast<unsigned>(fit.H));
  XRaiseWindow(f->conn.get(), f->win);
  // This waits for the server only; a window manager that intercepts the move may carry it out
  // after the return.
  XSync(f->conn.get(), False);
  return fit;
}

bool SetHitAreas(std::string_view window_class, const std::vector<HitArea>& areas) {
  auto f = FindOwnWindow(window_class);
  if (!f) return false;
  std::vector<Rect> rects = HitRectangles(areas);
  std::vector<XRectangle> xr;
  xr.reserve(rects.size());
  for (const Rect& r : rects) {
    // XRectangle holds 16-bit fields; a window is never larger than that.
    if (r.X < SHRT_MIN || r.X > SHRT_MAX || r.Y < SHRT_MIN || r.Y > SHRT_MAX) continue;
    // An origin outside 16 bits drops the rectangle, while an oversized width or height is merely
    // cut to 65535.
    xr.push_back({static_cast<short>(r.X), static_cast<short>(r.Y),
                  static_cast<unsigned short>(std::min(r.W, int{USHRT_MAX})),
                  static_cast<unsigned short>(std::min(r.H, int{USHRT_MAX}))});
  }
  // HitRectangles never returns an empty list, but the range test above can drop every entry.
  if (xr.empty()) xr.push_back({0, 0, 1, 1});
  std::lock_guard lock(RegionMutex());
  // ShapeSet replaces the earlier input shape. Only ShapeInput is touched, so the window is still
  // drawn whole while clicks outside the areas pass to whatever lies below.
  XShapeCombineRectangles(f->conn.get(), f->win, ShapeInput, 0, 0, xr.data(),
                          static_cast<int>(xr.size()), ShapeSet, Unsorted);
  XSync(f->conn.get(), False);
  return true;
}

}  // namespace ardun::platform
