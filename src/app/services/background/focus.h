// The focus timer: one focus session at a time (1 to 180 minutes, 25 by
// default), followed by a 5-minute break, with pause, resume and stop. While
// a focus session runs, desktop notifications are muted. The session lives in
// memory only; `completed` counts the sessions finished since start-up.
//
// Threads: every method may be called from any thread. `focusMu_` guards the
// session; events, audit rows and notifications are sent after releasing it,
// so the core's `notify` (which asks `Muted`) never runs under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/services.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ardun::app {

// The session as the pages see it.
struct FocusState {
  std::string status;  // "idle", "running", "paused" or "break"
  std::string mode;    // "focus", "break" or ""
  std::string label;
  int64_t remaining = 0;  // whole seconds left, never negative
  int64_t total = 0;      // seconds of the current phase
  int64_t endsAt = 0;     // Unix ms, only while "running" or "break"
  int64_t completed = 0;
};
// Keys status, mode, label (left out when empty), remaining, total, endsAt
// (left out when 0), completed.
void to_json(Json& j, const FocusState& s);

class FocusSession final : public FocusTimer {
 public:
  static constexpr std::chrono::minutes kBreak{5};

  struct Hooks {
    std::function<void(std::string_view name, const Json& payload)> emit;
    // One audit row (actor "user", action "focus").
    std::function<void(std::string_view detail, std::string_view outcome)> audit;
    std::function<void(const std::string& title, const std::string& body)> notify;
  };

  // REQUIRES: `clock` outlives the timer.
  FocusSession(const Clock& clock, Hooks hooks);

  FocusState State() const;
  // Minutes 0 mean 25.
  Result<FocusState> Start(int64_t minutes, std::string_view label);
  Result<FocusState> Pause();
  Result<FocusState> Resume();
  // Never fails; idle stays idle without an event.
  FocusState Stop();
  // Ends a phase whose time is up at `t`.
  void TickAt(Clock::TimePoint t);

  // The once-a-second driver; returns when `ctx` ends.
  void Loop(const Context& ctx) override;
  // True while a focus session (not a break) is running.
  bool Muted() const override;

 private:
  FocusState viewLocked(Clock::TimePoint t) const;
  void send(const FocusState& s) const;

  const Clock& clock_;
  Hooks hooks_;
  mutable std::mutex focusMu_;
  // The session, guarded by focusMu_.
  std::string status_;
  std::string mode_;
  std::string label_;
  Clock::TimePoint::duration total_{};
  Clock::TimePoint::duration remaining_{};
  Clock::TimePoint endsAt_{};
  int64_t completed_ = 0;
};

}  // namespace ardun::app
