// Internal to the platform package: one X connection, opened on demand, and a
// trap for the X errors of a block of requests. Only the package's .cpp files
// include this header, so X11 types stay out of the public headers.
#pragma once

#include <string>

#include "base/error.h"

// Every X header the package uses, gathered here because Xlib defines the
// macro Status, which would hide ardun::Status in anything included later.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#undef Status

namespace ardun::platform::x11 {

// An open X connection, closed on destruction. Move-only. One thread at a time.
class Conn {
 public:
  // Opens $DISPLAY. Fails with a sentence saying that there is no X display,
  // or that it could not be opened. Never touches X when DISPLAY is unset.
  static Result<Conn> Open();

  Conn(Conn&& o) noexcept : dpy_(o.dpy_) { o.dpy_ = nullptr; }
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  Display* get() const { return dpy_; }
  ::Window root() const { return DefaultRootWindow(dpy_); }
  Atom atom(const char* name) const { return XInternAtom(dpy_, name, False); }

 private:
  explicit Conn(Display* d) : dpy_(d) {}
  Display* dpy_ = nullptr;
};

// Records the X errors that requests on `dpy` cause on this thread from
// construction until destruction, instead of Xlib printing them and exiting.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits until the server has handled every request sent so far; returns the
  // first error code seen (Success, 0, when none) and starts afresh.
  int Sync();

 private:
  friend int HandleError(Display*, XErrorEvent*);
  Display* dpy_;
  ErrorTrap* outer_;
  int first_error_ = 0;
};

// Grabs `keycode` with exactly `mods` on the root window for `dpy`; false when
// the server refuses (another client holds the combination). The answer comes
// straight from the server, whatever error handler the process has installed.
bool GrabKeyChecked(Display* dpy, unsigned keycode, unsigned mods);

}  // namespace ardun::platform::x11
