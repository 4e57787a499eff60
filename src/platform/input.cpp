#include "platform/input.h"

#include <chrono>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/keys.h"
#include "platform/xconn.h"

namespace ardun::platform {
namespace {

using std::chrono::milliseconds;

void Pause(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

Result<x11::Conn> OpenWithXTest() {
  auto c = x11::Conn::Open();
  if (!c) return c.error();
  int ev, err, major, minor;
  if (!XTestQueryExtension(c->get(), &ev, &err, &major, &minor))
    return Error("the X server does not support synthetic input (XTest)");
  return c;
}

unsigned ButtonFor(std::string_view name) {
  if (name == "right") return 3;
  if (name == "middle") return 2;
  return 1;
}

// Sends one key or button event and flushes it, so pauses between events are
// real pauses on the server too.
void FakeKey(Display* d, unsigned keycode, bool down) {
  XTestFakeKeyEvent(d, keycode, down ? True : False, CurrentTime);
  XFlush(d);
}
void FakeButton(Display* d, unsigned button, bool down) {
  XTestFakeButtonEvent(d, button, down ? True : False, CurrentTime);
  XFlush(d);
}

// Finds key codes for keysyms. Keysyms the map lacks are bound to spare key
// codes (ones without symbols), in turn. Those bindings are left in place:
// a program reading the typed events may look the key code up only after we
// are done, and an unused key code carrying a symbol harms no one.
class Keyboard {
 public:
  explicit Keyboard(Display* d) : d_(d) {
    XDisplayKeycodes(d_, &min_, &max_);
    int count = max_ - min_ + 1;
    KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(min_), count, &per_);
    if (!map) return;
    for (int i = 0; i < count; ++i) {
      bool empty = true;
      for (int j = 0; j < per_; ++j) {
        KeySym ks = map[i * per_ + j];
        if (ks == NoSymbol) continue;
        empty = false;
        // Only the first group's plain and shifted levels can be reached by
        // pressing Shift alone.
        if (j < 2 && !known_.count(ks)) known_[ks] = {static_cast<unsigned>(min_ + i), j == 1};
      }
      if (empty) spare_.push_back(static_cast<unsigned>(min_ + i));
    }
    XFree(map);
    shift_ = XKeysymToKeycode(d_, XK_Shift_L);
  }

  struct Key {
    unsigned code = 0;
    bool shift = false;
  };

  // The key for `ks`, or code 0 when none can be had.
  Key For(KeySym ks) {
    if (auto it = known_.find(ks); it != known_.end()) return it->second;
    if (spare_.empty()) return {};
    unsigned code = spare_[next_spare_++ % spare_.size()];
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(d_, static_cast<int>(code), 2, syms, 1);
    XSync(d_, False);
    // The key code now means `ks`; forget what it meant before.
    for (auto it = known_.begin(); it != known_.end();)
      it = it->second.code == code ? known_.erase(it) : std::next(it);
    known_[ks] = {code, false};
    return known_[ks];
  }

  // Presses and releases `ks`, with Shift around it when its level needs it.
  bool Tap(KeySym ks) {
    Key k = For(ks);
    if (!k.code) return false;
    if (k.shift && shift_) FakeKey(d_, shift_, true);
    FakeKey(d_, k.code, true);
    FakeKey(d_, k.code, false);
    if (k.shift && shift_) FakeKey(d_, shift_, false);
    return true;
  }

 private:
  Display* d_;
  int min_ = 8, max_ = 255, per_ = 0;
  unsigned shift_ = 0;
  std::unordered_map<KeySym, Key> known_;
  std::vector<unsigned> spare_;
  size_t next_spare_ = 0;
};

// The table of key names a combination may use.
const std::unordered_map<std::string_view, uint32_t>& KeyNames() {
  static const auto* names = new std::unordered_map<std::string_view, uint32_t>{
      {"CTRL", 17},      {"ALT", 18},         {"SHIFT", 16},    {"WIN", 91},        {"ESC", 27},
      {"ESCAPE", 27},    {"BACKSPACE", 8},    {"ENTER", 13},    {"TAB", 9},         {"SPACE", 32},
      {"UP", 38},        {"DOWN", 40},        {"LEFT", 37},     {"RIGHT", 39},      {"HOME", 36},
      {"END", 35},       {"PAGEUP", 33},      {"PAGEDOWN", 34}, {"DELETE", 46},     {"INSERT", 45},
      {"VOLUMEUP", 175}, {"VOLUMEDOWN", 174}, {"MUTE", 173},    {"PLAYPAUSE", 179}, {"NEXT", 176},
      {"PREV", 177},     {"PRINTSCREEN", 44},
  };
  return *names;
}

Status PressCombo(Display* d, Keyboard& kb, const std::vector<uint32_t>& vks) {
  std::vector<unsigned> codes;
  for (uint32_t vk : vks) {
    Keyboard::Key k = kb.For(KeysymForVK(vk));
    if (!k.code) return Error("this keyboard has no key for that combination");
    codes.push_back(k.code);
  }
  for (unsigned code : codes) {
    FakeKey(d, code, true);
    Pause(15);
  }
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    FakeKey(d, *it, false);
    Pause(10);
  }
  return Ok();
}

}  // namespace

Result<std::vector<uint32_t>> ParseKeyCombo(std::string_view combo) {
  std::string clean;
  for (char c : combo)
    if (c != ' ' && c != '\t') clean += c;
  clean = text::AsciiUpper(clean);
  std::vector<uint32_t> vks;
  for (const auto& part : text::Split(clean, "+")) {
    if (auto it = KeyNames().find(part); it != KeyNames().end()) {
      vks.push_back(it->second);
    } else if (part.size() == 1 &&
               ((part[0] >= '0' && part[0] <= '9') || (part[0] >= 'A' && part[0] <= 'Z'))) {
      vks.push_back(static_cast<uint32_t>(part[0]));
    } else if (part.size() > 1 && part[0] == 'F') {
      int n = 0;
      bool digits = part.size() <= 3;
      for (size_t i = 1; i < part.size() && digits; ++i) {
        if (part[i] < '0' || part[i] > '9') digits = false;
        n = n * 10 + (part[i] - '0');
      }
      if (!digits || n < 1 || n > 24) return Error("bad key " + part);
      vks.push_back(static_cast<uint32_t>(111 + n));
    } else {
      return Error("unknown key " + part);
    }
  }
  if (vks.size() > 4) return Error("bad key combination");
  return vks;
}

Status MoveMouse(int x, int y) {
  auto c = OpenWithXTest();
  if (!c) return c.error();
  XTestFakeMotionEvent(c->get(), -1, x, y, CurrentTime);
  XSync(c->get(), False);
  return Ok();
}

Result<Pointer> PointerPosition() {
  auto c = x11::Conn::Open();
  if (!c) return c.error();
  Display* d = c->get();
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask))
    return Error("the pointer is on another screen");
  return Pointer{rx, ry, (mask & Button1Mask) != 0};
}

Status Click(int x, int y, std::string_view button, bool double_click) {
  auto c = OpenWithXTest();
  if (!c) return c.error();
  Display* d = c->get();
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XFlush(d);
  unsigned b = ButtonFor(button);
  for (int i = 0; i < (double_click ? 2 : 1); ++i) {
    FakeButton(d, b, true);
    Pause(30);
    FakeButton(d, b, false);
    Pause(60);
  }
  XSync(d, False);
  return Ok();
}

Status MouseButton(std::string_view button, bool down) {
  auto c = OpenWithXTest();
  if (!c) return c.error();
  FakeButton(c->get(), ButtonFor(button), down);
  XSync(c->get(), False);
  return Ok();
}

Status Scroll(int notches) {
  auto c = OpenWithXTest();
  if (!c) return c.error();
  // X has no wheel deltas: each notch is one click of button 4 (up) or 5 (down).
  unsigned b = notches > 0 ? 4 : 5;
  int n = notches > 0 ? notches : -notches;
  for (int i = 0; i < n; ++i) {
    FakeButton(c->get(), b, true);
    FakeButton(c->get(), b, false);
  }
  XSync(c->get(), False);
  return Ok();
}

Status TypeText(std::string_view text) {
  if (text.size() > 5000) return Error("text too long");
  auto c = OpenWithXTest();
  if (!c) return c.error();
  Display* d = c->get();
  Keyboard kb(d);
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t cp = utf8::Decode(text, i, &len);
    i += len ? len : 1;
    if (cp == '\n') {
      (void)PressCombo(d, kb, {13});
      continue;
    }
    // X keysyms name whole characters, so a character outside the basic
    // plane is one key press here, not two UTF-16 halves.
    (void)kb.Tap(KeysymForCodePoint(cp));
    Pause(4);
  }
  XSync(d, False);
  return Ok();
}

Status KeyCombo(std::string_view combo) {
  auto vks = ParseKeyCombo(combo);
  if (!vks) return vks.error();
  auto c = OpenWithXTest();
  if (!c) return c.error();
  Keyboard kb(c->get());
  Status s = PressCombo(c->get(), kb, *vks);
  XSync(c->get(), False);
  return s;
}

}  // namespace ardun::platform
