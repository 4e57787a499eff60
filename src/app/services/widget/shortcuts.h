// The global keyboard shortcuts of the main process: the user's map of action
// → accelerator handed to the platform's hotkey service whenever it changes,
// the failures reported to the core ("hotkeys"), and what each press does.
//
// Threads: `Apply` runs in every task that writes settings (a settings
// subscriber); `Fire` runs on a new thread per press. `mu_` guards only the
// text of the last registered map; registration happens outside it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.h"
#include "app/services/widget/widget.h"

namespace ardun::app {

class Shortcuts {
 public:
  using Map = std::map<std::string, std::string>;
  // Replaces every registered shortcut and answers the ones that failed.
  using Register = std::function<Map(const Map&)>;
  // Turns the wake word on or off and answers whether it listens afterwards.
  using SetWake = std::function<bool(bool on)>;

  // REQUIRES: `core`, `win` and `widget` (may be null) outlive this object.
  Shortcuts(App& core, MainWindow& win, const WidgetSupervisor* widget, SetWake set_wake = {});
  ~Shortcuts();  // Stop()
  Shortcuts(const Shortcuts&) = delete;
  Shortcuts& operator=(const Shortcuts&) = delete;

  // Applies the settings once through `reg` and again after every settings
  // change. Call once.
  void Start(Register reg);
  // After Stop no settings change registers anything. Idempotent.
  void Stop();

  // Registers the wished map (the settings' hotkeys while hotkeysOn, else
  // none) when its text differs from the last one registered, and reports the
  // failures to the core.
  void Apply();
  // What a press of `action` does.
  void Fire(const std::string& action);

  // The text form of a map: its entries in action-name order.
  static std::string Canonical(const Map& m);

 private:
  // Shows the main window unless it is minimised while the widget serves.
  void raise();

  App& core_;
  MainWindow& win_;
  const WidgetSupervisor* widget_;
  SetWake setWake_;
  Register reg_;  // set once by Start

  std::mutex mu_;  // guards last_
  std::string last_;
  bool applied_ = false;

  struct Hook;
  std::shared_ptr<Hook> hook_;
};

}  // namespace ardun::app
