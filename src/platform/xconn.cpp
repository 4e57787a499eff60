#include "platform/xconn.h"

#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>
#include <set>

namespace ardun::platform::x11 {

int HandleError(Display* dpy, XErrorEvent* e);

namespace {

thread_local ErrorTrap* active_trap = nullptr;

// Xlib's handlers are process-wide, and other code of the process (the web
// view's toolkit) has its own. Ours act only on the connections this package
// opened and hand everything else to the handler that was there before.
std::mutex handlers_mu;  // guards own_displays and the previous handlers
std::set<Display*>* own_displays = new std::set<Display*>;  // never freed: used at exit
XErrorHandler previous_error = nullptr;
XIOErrorHandler previous_io = nullptr;

bool IsOwn(Display* d) {
  std::lock_guard lock(handlers_mu);
  return own_displays->count(d) > 0;
}

int HandleIOError(Display* d) {
  if (!IsOwn(d) && previous_io) return previous_io(d);
  return 0;
}

// Returning keeps the program alive: the connection is marked broken and later
// requests on it do nothing, which the callers see as a failed operation.
void KeepRunning(Display*, void*) {}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    std::lock_guard lock(handlers_mu);
    previous_error = XSetErrorHandler(HandleError);
    previous_io = XSetIOErrorHandler(HandleIOError);
  });
}

}  // namespace

int HandleError(Display* dpy, XErrorEvent* e) {
  for (ErrorTrap* t = active_trap; t; t = t->outer_) {
    if (t->dpy_ == dpy) {
      if (t->first_error_ == 0) t->first_error_ = e->error_code;
      return 0;
    }
  }
  // On our connections, errors outside a trap (a window that vanished
  // meanwhile, say) are not fatal.
  if (!IsOwn(dpy) && previous_error) return previous_error(dpy, e);
  return 0;
}

Result<Conn> Conn::Open() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return Error("no X display is available (DISPLAY is not set)");
  InitOnce();
  Display* d = XOpenDisplay(name);
  if (!d) return Error(std::string("cannot open the X display \"") + name + "\"");
  XSetIOErrorExitHandler(d, KeepRunning, nullptr);
  std::lock_guard lock(handlers_mu);
  own_displays->insert(d);
  return Conn(d);
}

namespace {
void CloseOwn(Display* d) {
  XCloseDisplay(d);
  std::lock_guard lock(handlers_mu);
  own_displays->erase(d);
}
}  // namespace

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (dpy_) CloseOwn(dpy_);
    dpy_ = o.dpy_;
    o.dpy_ = nullptr;
  }
  return *this;
}

Conn::~Conn() {
  if (dpy_) CloseOwn(dpy_);
}

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy), outer_(active_trap) {
  XSync(dpy_, False);  // errors of earlier requests belong to no one here
  first_error_ = 0;
  active_trap = this;
}

ErrorTrap::~ErrorTrap() {
  XSync(dpy_, False);
  active_trap = outer_;
}

int ErrorTrap::Sync() {
  XSync(dpy_, False);
  int e = first_error_;
  first_error_ = 0;
  return e;
}

bool GrabKeyChecked(Display* dpy, unsigned keycode, unsigned mods) {
  // Xlib request buffers must be flushed before xcb requests on the same connection.
  XFlush(dpy);
  xcb_connection_t* c = XGetXCBConnection(dpy);
  xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(dpy));
  xcb_void_cookie_t cookie = xcb_grab_key_checked(c, 0, root, static_cast<uint16_t>(mods),
                                                  static_cast<xcb_keycode_t>(keycode),
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  xcb_generic_error_t* err = xcb_request_check(c, cookie);
  if (!err) return true;
  std::free(err);
  return false;
}

}  // namespace ardun::platform::x11
