// The self-healer: watches named components of the program, each with a check
// that fails when something is wrong and an optional heal that tries to put it
// right. A sweep checks every component at start and then on a period; a
// failing component gets up to three heal attempts with growing pauses, and
// its status row records the outcome.
//
// Threads: every method may be called from any thread. `mu_` guards the two
// tables and is never held while a check, a heal or a pause runs; `healMu_`
// lets one cycle run at a time, whoever starts it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/loop.h"

namespace ardun::selfheal {

// One watched part of the program.
struct Component {
  std::string Name;
  // No error = healthy; empty counts as healthy.
  std::function<ardun::Status(const Context&)> Check;
  // One repair attempt; empty counts as an attempt that succeeded.
  std::function<ardun::Status(const Context&)> Heal;
};

// The status row of one component.
struct Status {
  std::string Name;
  bool Healthy = true;
  std::string LastError;  // empty when healthy
  int64_t Heals = 0;      // cycles that ended healthy after a heal
  int64_t Checked = 0;    // Unix ms of the last completed cycle, 0 = never
};
// Keys name, healthy, lastError, heals, checked.
void to_json(Json& j, const Status& s);

// What one cycle gives back: the row and the last error (none when healthy).
struct Cycle {
  Status Row;
  ardun::Status Err;
};

class SelfHealer {
 public:
  // How long one cycle (check, heals and pauses together) may take.
  static constexpr std::chrono::seconds kCycleLimit{20};
  static constexpr int kAttempts = 3;

  // REQUIRES: `clock` outlives the healer.
  explicit SelfHealer(const Clock& clock = RealClock());
  ~SelfHealer();
  SelfHealer(const SelfHealer&) = delete;
  SelfHealer& operator=(const SelfHealer&) = delete;

  // Adds the component or replaces one of the same name; its row is reset.
  void Register(Component c);
  // One check-and-heal cycle; "unknown component %q" and an empty row for an
  // unknown name. A caller whose context ended while the check failed gets the
  // row unchanged with the context's error.
  Cycle Heal(const Context& ctx, std::string_view name);
  // One cycle per component, ascending by name.
  std::vector<Status> HealAll(const Context& ctx);
  // Copies of all rows, ascending by name; checks nothing.
  std::vector<Status> Statuses() const;
  // Starts the sweep loop (a sweep at once, then every `period`); no-op while running.
  void Start(std::chrono::milliseconds period);
  // Stops the sweep loop; a cycle in progress ends early (its context ends).
  void Stop();

  // Called with a copy of the row after each cycle that ended healthy after a heal.
  std::function<void(const Status&)> OnHeal;
  // The pause after failed attempt n (1-based); tests shorten it.
  std::chrono::milliseconds PauseUnit{200};

 private:
  // The check, heal or pause outcome of `fn`, a crash turned into "panic: ...".
  static ardun::Status guarded(const std::function<ardun::Status(const Context&)>& fn,
                               const Context& ctx);

  const Clock& clock_;
  mutable std::mutex mu_;  // guards comps_ and rows_
  std::map<std::string, Component, std::less<>> comps_;
  std::map<std::string, Status, std::less<>> rows_;
  std::mutex healMu_;
  Loop sweep_;
};

}  // namespace ardun::selfheal
