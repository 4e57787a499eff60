#include "platform/xconn.h"


#include <cstdlib>
#include <mutex>

namespace ardun::platform::x11 {

int HandleError(Display* dpy, XErrorEvent* e);

namespace {

thread_local ErrorTrap* active_trap = nullptr;

int QuietIOError(Display*) { return 0; }
// Returning keeps the program alive: the connection is marked broken and later
// requests on it do nothing, which the callers see as a failed operation.
void KeepRunning(Display*, void*) {}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(HandleError);
    XSetIOErrorHandler(QuietIOError);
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
  // Errors outside a trap (a window that vanished meanwhile, say) are not fatal.
  return 0;
}

Result<Conn> Conn::Open() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return Error("no X display is available (DISPLAY is not set)");
  InitOnce();
  Display* d = XOpenDisplay(name);
  if (!d) return Error(std::string("cannot open the X display \"") + name + "\"");
  XSetIOErrorExitHandler(d, KeepRunning, nullptr);
  return Conn(d);
}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = o.dpy_;
    o.dpy_ = nullptr;
  }
  return *this;
}

Conn::~Conn() {
  if (dpy_) XCloseDisplay(dpy_);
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

std::string TextProperty(Display* dpy, ::Window w, Atom prop) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, 1024, False, AnyPropertyType, &type, &format, &n, &after,
                         &data) != Success || !data)
    return "";
  std::string out;
  if (format == 8) out.assign(reinterpret_cast<char*>(data), n);
  XFree(data);
  return out;
}

}  // namespace ardun::platform::x11
