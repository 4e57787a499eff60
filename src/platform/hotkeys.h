// System-wide key combinations: `Hotkeys` grabs them on the X server from a
// thread of its own and calls back with the name of the action whose
// combination was pressed, once per press however long the keys are held.
//
// The service owns one X connection and one thread; `Set` and `Close` may be
// called from any thread and never hang, whatever state the thread is in.
// `OnFire` runs on a new thread for every press and must be safe for that.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ardun::platform {

// Modifier bits of an accelerator.
inline constexpr uint32_t kModAlt = 1, kModCtrl = 2, kModShift = 4, kModWin = 8;

// An accelerator text such as "Ctrl+Shift+K" as modifier bits and a
// virtual-key code. The text is trimmed, upper-cased and split at "+" (no
// blanks inside); every part but the last is ALT, CTRL, SHIFT or WIN; the last
// is 0-9, A-Z, F1-F24 or a key name (SPACE, ENTER, ..., NUMDIVIDE). At least one
// modifier is required. On failure `ok` is false and `key` 0.
struct Accel {
  uint32_t mods = 0;
  uint32_t key = 0;
  bool ok = false;
};
Accel ParseAccel(std::string_view text);

// The outcome of a Set: action name → accelerator text that could not be
// parsed or grabbed. JSON {"failed": {...}}.
struct HotkeyResult {
  std::map<std::string, std::string> Failed;
};
void to_json(nlohmann::ordered_json& j, const HotkeyResult& r);

class Hotkeys {
 public:
  using FireFn = std::function<void(const std::string& action)>;

  ~Hotkeys();  // Close()
  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;

  // Replaces every grabbed combination by those of `accels` (action →
  // accelerator; empty texts are skipped) and returns the ones that failed.
  // Combinations grabbed before a failed one stay grabbed. After Close, or
  // when the X connection is lost, returns an empty map at once.
  std::map<std::string, std::string> Set(const std::map<std::string, std::string>& accels);

  // Ends the service: ungrabs everything and joins the thread. Idempotent.
  void Close();

 private:
  friend Result<std::unique_ptr<Hotkeys>> NewHotkeys(FireFn on_fire);
  struct Impl;
  explicit Hotkeys(std::unique_ptr<Impl> impl);
  std::mutex set_mu_;  // one Set exchange at a time
  std::unique_ptr<Impl> impl_;
};

// Opens a connection to the X display, starts the hotkey thread and returns
// the service with nothing grabbed. Fails when there is no X display.
Result<std::unique_ptr<Hotkeys>> NewHotkeys(Hotkeys::FireFn on_fire);

}  // namespace ardun::platform
