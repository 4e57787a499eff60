/*
 * Grabs global key combinations on an X connection of its own and reports presses to a callback.
 * One thread runs Impl::Run and owns the connection and the grab tables; Set and Close only leave
 * a request under mu, write to wake_fd and wait. Run answers a request through Regrab, which
 * replaces the grabs and returns the combinations that could not be taken. When the loop ends it
 * sets closed, which releases a Set that is still waiting.
 */
#include "platform/hotkeys.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "platform/keys.h"
#include "platform/xconn.h"

namespace ardun::platform {
namespace {

// Built once and never freed, so a lookup stays valid even while the process runs its static
// destructors. The keys are views of string literals, which live as long as the program.
const std::unordered_map<std::string_view, uint32_t>& AccelKeys() {
  static const auto* keys = new std::unordered_map<std::string_view, uint32_t>{
      {"SPACE", 32},        {"ENTER", 13},       {"TAB", 9},           {"UP", 38},
      {"DOWN", 40},         {"LEFT", 37},        {"RIGHT", 39},        {"HOME", 36},
      {"END", 35},          {"PAGEUP", 33},      {"PAGEDOWN", 34},     {"INSERT", 45},
      {"COMMA", 188},       {"PERIOD", 190},     {"SLASH", 191},       {"SEMICOLON", 186},
      {"QUOTE", 222},       {"MINUS", 189},      {"EQUALS", 187},      {"BACKQUOTE", 192},
      {"NUM0", 96},         {"NUM1", 97},        {"NUM2", 98},         {"NUM3", 99},
      {"NUM4", 100},        {"NUM5", 101},       {"NUM6", 102},        {"NUM7", 103},
      {"NUM8", 104},        {"NUM9", 105},       {"NUMMULTIPLY", 106}, {"NUMADD", 107},
      {"NUMSUBTRACT", 109}, {"NUMDECIMAL", 110}, {"NUMDIVIDE", 111},   {"DELETE", 46},
  };
  return *keys;
}

// The modifier mask (Mod1..Mod5) that carries `keysym`, or `fallback`.
unsigned ModifierFor(Display* d, KeySym keysym, unsigned fallback) {
  KeyCode code = XKeysymToKeycode(d, keysym);
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map) return fallback;
  unsigned mask = 0;
  // The map has eight rows, and the row index is the bit number: row 4 gives 1 << 4 = 16, which is
  // Mod2Mask. Unused slots hold keycode 0, so without the test of code a keysym missing from the
  // keyboard would match one of them.
  for (int mod = 0; mod < 8 && !mask && code; ++mod)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[mod * map->max_keypermod + k] == code) mask = 1u << mod;
  XFreeModifiermap(map);
  return mask ? mask : fallback;
}

}  // namespace

// Every part but the last must be a modifier, and at least one is required. "Ctrl+Shift+F5" gives
// kModCtrl | kModShift and the key 111 + 5 = 116. A failure returns a fresh Accel, so no
// half-filled modifiers get out.
Accel ParseAccel(std::string_view text) {
  std::string upper = text::AsciiUpper(text::TrimSpace(text));
  std::vector<std::string> parts = text::Split(upper, "+");
  if (parts.size() < 2) return {};
  Accel a;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p == "ALT")
      a.mods |= kModAlt;
    else if (p == "CTRL")
      a.mods |= kModCtrl;
    else if (p == "SHIFT")
      a.mods |= kModShift;
    else if (p == "WIN")
      a.mods |= kModWin;
    else
      return {};
  }
  const std::string& key = parts.back();
  if (key.size() == 1 && ((key[0] >= '0' && key[0] <= '9') || (key[0] >= 'A' && key[0] <= 'Z'))) {
    a.key = static_cast<uint32_t>(key[0]);
  } else if (key.size() > 1 && key.size() <= 3 && key[0] == 'F' &&
             key.find_first_not_of("0123456789", 1) == std::string::npos) {
    // At most two digits reach stoi, so it can neither throw nor overflow; F0 and F25 are turned
    // down below. A lone "F" was already taken as the letter.
    int n = std::stoi(key.substr(1));
    if (n < 1 || n > 24) return {};
    a.key = static_cast<uint32_t>(111 + n);
  } else if (auto it = AccelKeys().find(key); it != AccelKeys().end()) {
    a.key = it->second;
  } else {
    return {};
  }
  a.ok = true;
  return a;
}

void to_json(Json& j, const HotkeyResult& r) {
  // Starts as an object so that an empty list of failures is written as {} and not as null.
  Json failed = Json::object();
  for (const auto& [action, accel] : r.Failed) failed[action] = accel;
  j = Json{{"failed", failed}};
}

struct Hotkeys::Impl {
  explicit Impl(x11::Conn c) : conn(std::move(c)) {}
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;  // the counter cannot overflow with these few writes
  }

  void Run();
  std::map<std::string, std::string> Regrab(const std::map<std::string, std::string>& accels);
  void UngrabAll();
  void HandleKey(XEvent& ev);

  x11::Conn conn;  // used only by the hotkey thread once it runs
  int wake_fd = -1;
  FireFn on_fire;

  std::mutex mu;  // guards pending, result, stop and closed
  std::condition_variable cv;
  std::optional<std::map<std::string, std::string>> pending;
  std::optional<std::map<std::string, std::string>> result;
  bool stop = false;
  bool closed = false;

  // Owned by the hotkey thread.
  struct Grab {
    unsigned keycode;
    unsigned mods;
  };
  std::vector<Grab> grabs;
  std::map<std::pair<unsigned, unsigned>, std::string> actions;  // (keycode, mods) → action
  std::set<unsigned> down;  // grabbed keys currently held, so repeats do not fire
  unsigned numlock = 0, super = 0;
  bool detectable_repeat = false;  // the server reports held keys as presses only

  std::mutex join_mu;  // lets one of two racing Close calls join the thread
  std::thread thread;
};

// Releases what the server holds and clears the tables that describe it, so the two stay in step.
// X errors arrive asynchronously, hence the Sync while the trap is still in scope.
void Hotkeys::Impl::UngrabAll() {
  Display* d = conn.get();
  x11::ErrorTrap trap(d);
  for (const Grab& g : grabs) XUngrabKey(d, static_cast<int>(g.keycode), g.mods, conn.root());
  trap.Sync();
  grabs.clear();
  actions.clear();
  down.clear();
}

// Replaces the whole set of grabs and returns action and text for those that failed. An empty text
// means no hotkey and is not a failure. The map is walked in order of action name, which decides
// who comes first when two want the same combination.
std::map<std::string, std::string> Hotkeys::Impl::Regrab(
    const std::map<std::string, std::string>& accels) {
  Display* d = conn.get();
  UngrabAll();
  std::map<std::string, std::string> failed;
  // A grab matches exact modifier states, so each combination is grabbed with
  // every state of Caps Lock and Num Lock too.
  std::vector<unsigned> extras = {0, LockMask};
  // With Num Lock on Mod2 the states are 0, 2, 16 and 18. Without a Num Lock modifier the two
  // extra states would only repeat the first two.
  if (numlock) extras.insert(extras.end(), {numlock, numlock | LockMask});
  for (const auto& [action, text] : accels) {
    if (text.empty()) continue;
    Accel a = ParseAccel(text);
    KeySym ks = a.ok ? KeysymForVK(a.key) : 0;
    KeyCode code = ks ? XKeysymToKeycode(d, ks) : 0;
    // Zero covers three cases: the text did not parse, the key has no keysym, or the keyboard has
    // no key for it.
    if (!code) {
      failed[action] = text;
      continue;
    }
    unsigned mods = ((a.mods & kModAlt) ? Mod1Mask : 0) | ((a.mods & kModCtrl) ? ControlMask : 0) |
                    ((a.mods & kModShift) ? ShiftMask : 0) | ((a.mods & kModWin) ? super : 0);
    // Checked here because the X server refuses a combination only when another client holds it,
    // not when this one grabs it twice.
    if (actions.count({code, mods})) {  // two actions on one combination: the first keeps it
      failed[action] = text;
      continue;
    }
    std::vector<Grab> mine;
    bool ok = true;
    for (unsigned extra : extras) {
      // BadAccess: another client holds this combination.
      if (!x11::GrabKeyChecked(d, code, mods | extra)) {
        ok = false;
        break;
      }
      mine.push_back({code, mods | extra});
    }
    if (!ok) {
      // A combination is taken in all lock states or in none; otherwise it would work only with,
      // say, Caps Lock off. If the third state is refused, the first two are given back.
      for (const Grab& g : mine) XUngrabKey(d, static_cast<int>(g.keycode), g.mods, conn.root());
      XSync(d, False);
      failed[action] = text;
      continue;
    }
    grabs.insert(grabs.end(), mine.begin(), mine.end());
    actions[{code, mods}] = action;
  }
  return failed;
}

void Hotkeys::Impl::HandleKey(XEvent& ev) {
  Display* d = conn.get();
  unsigned code = ev.xkey.keycode;
  if (ev.type == KeyRelease) {
    // Without detectable auto-repeat a held key sends release+press pairs with
    // one time stamp; such a pair is a repeat, not a new press. With it, a
    // pair like that is two real presses (synthetic input can be that fast).
    if (!detectable_repeat && XEventsQueued(d, QueuedAfterReading)) {
      XEvent next;
      XPeekEvent(d, &next);
      if (next.type == KeyPress && next.xkey.keycode == code && next.xkey.time == ev.xkey.time) {
        // Dropping both halves leaves the key in down, so the repeat does not fire.
        XNextEvent(d, &next);
        return;
      }
    }
    // Matched by keycode alone, since the modifiers may be let go before the key.
    down.erase(code);
    return;
  }
  // Drops the lock bits, because actions is keyed without them: Ctrl with Num Lock on Mod2 arrives
  // as 0x14 and is looked up as 0x04.
  unsigned mods = ev.xkey.state & (ShiftMask | ControlMask | Mod1Mask | super);
  auto it = actions.find({code, mods});
  if (it == actions.end()) return;
  if (!down.insert(code).second) return;  // still held: an auto-repeat
  if (on_fire) {
    // The callback gets its own thread because it may call Set, which waits for the hotkey thread
    // and would hang if run on it. The action is copied, as a later Regrab clears the table.
    std::thread([fn = on_fire, action = it->second] { fn(action); }).detach();
  }
}

void Hotkeys::Impl::Run() {
  Display* d = conn.get();
  int xfd = ConnectionNumber(d);
  for (;;) {
    // Xlib may already have read events into its own queue, for instance during the round trips of
    // Regrab, and poll does not see those. The queue is therefore emptied before each wait.
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == KeyPress || ev.type == KeyRelease) HandleKey(ev);
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) break;  // the X server went away
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      // Reading resets the counter, so several wake-ups may arrive as one; stop and pending are
      // both looked at for that reason.
      ssize_t r = ::read(wake_fd, &n, sizeof n);
      (void)r;
      std::optional<std::map<std::string, std::string>> job;
      {
        std::lock_guard lock(mu);
        // Stop goes before a pending request; the Set that posted it is released by closed.
        if (stop) break;
        job.swap(pending);
      }
      if (job) {
        // Runs without mu, as grabbing needs answers from the X server.
        auto failed = Regrab(*job);
        std::lock_guard lock(mu);
        result = std::move(failed);
        cv.notify_all();
      }
    }
  }
  UngrabAll();
  std::lock_guard lock(mu);
  closed = true;
  cv.notify_all();
}

Result<std::unique_ptr<Hotkeys>> NewHotkeys(Hotkeys::FireFn on_fire) {
  auto c = x11::Conn::Open();
  if (!c) return c.error().Wrap("hotkeys: %w");
  auto impl = std::make_unique<Hotkeys::Impl>(std::move(*c));
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return Error("hotkeys: cannot create a wake-up event");
  impl->on_fire = std::move(on_fire);
  // All X calls of the setup are made before the thread starts, because from then on the
  // connection belongs to that thread.
  Display* d = impl->conn.get();
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(d, True, &detectable);
  impl->detectable_repeat = detectable == True;
  impl->numlock = ModifierFor(d, XK_Num_Lock, 0);
  impl->super = ModifierFor(d, XK_Super_L, Mod4Mask);
  XSync(d, False);
  // The Impl stays at the same heap address when its unique_ptr is moved, and the destructor of
  // Hotkeys joins the thread before freeing it.
  Hotkeys::Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<Hotkeys>(new Hotkeys(std::move(impl)));
}

Hotkeys::Hotkeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Hotkeys::~Hotkeys() { Close(); }

std::map<std::string, std::string> Hotkeys::Set(const std::map<std::string, std::string>& accels) {
  // One caller at a time, since there is a single slot for the request and one for the answer.
  std::lock_guard set_lock(set_mu_);
  std::unique_lock lock(impl_->mu);
  // Once closed, the map is empty although nothing was grabbed, the same value as for complete
  // success.
  if (impl_->closed || impl_->stop) return {};
  impl_->pending = accels;
  impl_->result.reset();
  impl_->Wake();
  // The wait gives up mu, which the thread needs to take the request; until then it is held, so
  // the answer cannot slip in before the wait starts.
  impl_->cv.wait(lock, [&] { return impl_->result.has_value() || impl_->closed; });
  if (!impl_->result) return {};
  auto failed = std::move(*impl_->result);
  impl_->result.reset();
  return failed;
}

// Can be called repeatedly: after the first join the thread is no longer joinable. A second caller
// waits on join_mu, so it too returns only after the thread has ended.
void Hotkeys::Close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->Wake();
  // Close may race with itself from two threads; only one joins.
  std::lock_guard join(impl_->join_mu);
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id())
    impl_->thread.join();
}

}  // namespace ardun::platform
