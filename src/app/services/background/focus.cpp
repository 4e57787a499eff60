/*
 * Keeps a focus session as a small state machine that moves between idle, running, paused and
 * break. Each change is made under focusMu_ together with a snapshot from viewLocked; the lock is
 * then released and the snapshot goes out through the hooks. A phase that is counting down is held
 * as an end time, a paused one as the time left. Loop calls TickAt, which turns a finished focus
 * phase into a break and a finished break into idle.
 */
#include "app/services/background/focus.h"

#include <utility>

#include "base/text.h"
#include "security/redact.h"

namespace ardun::app {

namespace {

// A phase can be past its end before the next tick arrives; the time left is then reported as 0.
// Fractions are dropped, so 90.7 s shows as 90.
int64_t wholeSeconds(Clock::TimePoint::duration d) {
  if (d < Clock::TimePoint::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

void to_json(Json& j, const FocusState& s) {
  j = Json{{"status", s.status}, {"mode", s.mode}};
  if (!s.label.empty()) j["label"] = s.label;
  j["remaining"] = s.remaining;
  j["total"] = s.total;
  if (s.endsAt != 0) j["endsAt"] = s.endsAt;
  j["completed"] = s.completed;
}

FocusSession::FocusSession(const Clock& clock, Hooks hooks)
    : clock_(clock), hooks_(std::move(hooks)) {}

// The caller must hold focusMu_. status_ is empty until the first Start, and that is shown as
// "idle".
FocusState FocusSession::viewLocked(Clock::TimePoint t) const {
  FocusState v;
  v.status = status_.empty() ? "idle" : status_;
  v.mode = mode_;
  v.label = label_;
  v.total = wholeSeconds(total_);
  v.completed = completed_;
  // While a phase counts down, only endsAt_ is current; remaining_ still holds the value from its
  // start or from the last pause.
  if (status_ == "running" || status_ == "break") {
    v.remaining = wholeSeconds(endsAt_ - t);
    v.endsAt = UnixMillis(endsAt_);
  } else {
    v.remaining = wholeSeconds(remaining_);
  }
  return v;
}

// Call this without focusMu_ held: the mutex is not recursive, so a listener that asks for State
// would otherwise block on it.
void FocusSession::send(const FocusState& s) const {
  if (hooks_.emit) hooks_.emit("focus:state", s);
}

FocusState FocusSession::State() const {
  std::lock_guard lock(focusMu_);
  return viewLocked(clock_.Now());
}

Result<FocusState> FocusSession::Start(int64_t minutes, std::string_view label_in) {
  // Replaced before the range check, so 0 passes while -1 and 181 are refused.
  if (minutes == 0) minutes = 25;
  if (minutes < 1 || minutes > 180) {
    return Error("focus: length must be between 1 and 180 minutes");
  }
  const std::string label(text::TrimSpace(label_in));
  TRY(security::ValidateLength("label", label, 0, 120));
  FocusState v;
  {
    std::lock_guard lock(focusMu_);
    // A paused session and a break count as active too, so either must be stopped or run out
    // first.
    if (!status_.empty() && status_ != "idle") return Error("focus: a session is already active");
    const auto now = clock_.Now();
    status_ = "running";
    mode_ = "focus";
    label_ = label;
    total_ = remaining_ = std::chrono::minutes(minutes);
    endsAt_ = now + total_;
    v = viewLocked(now);
  }
  if (hooks_.audit) hooks_.audit("start", std::to_string(minutes) + " minute session");
  send(v);
  return v;
}

Result<FocusState> FocusSession::Pause() {
  FocusState v;
  std::string label;
  {
    std::lock_guard lock(focusMu_);
    if (status_ != "running" && status_ != "break") return Error("focus: no session is running");
    const auto now = clock_.Now();
    // Keeps the exact time left, not the rounded seconds, so pausing loses nothing. If the end has
    // already passed, zero is kept and the phase ends at the first tick after Resume.
    remaining_ = endsAt_ > now ? endsAt_ - now : Clock::TimePoint::duration::zero();
    status_ = "paused";
    endsAt_ = {};
    v = viewLocked(now);
    // Copied under the lock because another thread may change label_ before the audit hook runs.
    label = label_;
  }
  if (hooks_.audit) hooks_.audit("pause", label);
  send(v);
  return v;
}

Result<FocusState> FocusSession::Resume() {
  FocusState v;
  std::string label;
  {
    std::lock_guard lock(focusMu_);
    if (status_ != "paused") return Error("focus: no paused session");
    const auto now = clock_.Now();
    endsAt_ = now + remaining_;
    // mode_ is left alone by Pause, and it alone tells whether a focus phase or a break was
    // interrupted.
    status_ = mode_ == "break" ? "break" : "running";
    v = viewLocked(now);
    label = label_;
  }
  if (hooks_.audit) hooks_.audit("resume", label);
  send(v);
  return v;
}

FocusState FocusSession::Stop() {
  FocusState v;
  std::string label;
  {
    std::lock_guard lock(focusMu_);
    const auto now = clock_.Now();
    if (status_.empty() || status_ == "idle") return viewLocked(now);
    // Saved before it is cleared, for the audit row. completed_ is not reset, so the count
    // outlives a stopped session.
    label = label_;
    status_ = "idle";
    mode_.clear();
    label_.clear();
    total_ = remaining_ = Clock::TimePoint::duration::zero();
    endsAt_ = {};
    v = viewLocked(now);
  }
  if (hooks_.audit) hooks_.audit("stop", label);
  send(v);
  return v;
}

void FocusSession::TickAt(Clock::TimePoint t) {
  FocusState v;
  std::string label;
  bool focus_ended = false;
  {
    std::lock_guard lock(focusMu_);
    // The end time itself counts as over: a tick at exactly endsAt_ ends the phase.
    if ((status_ != "running" && status_ != "break") || t < endsAt_) return;
    if (status_ == "break") {
      status_ = "idle";
      mode_.clear();
      label_.clear();
      total_ = remaining_ = Clock::TimePoint::duration::zero();
      endsAt_ = {};
    } else {
      focus_ended = true;
      ++completed_;
      status_ = mode_ = "break";
      total_ = remaining_ = kBreak;
      // Counted from the tick, not from the old endsAt_, so a late tick does not shorten the
      // break. label_ stays set, and the break still shows it.
      endsAt_ = t + kBreak;
      label = label_;
    }
    v = viewLocked(t);
  }
  if (focus_ended) {
    if (hooks_.audit) hooks_.audit("complete", label);
    send(v);
    if (hooks_.emit) {
      hooks_.emit("focus:done",
                  Json{{"mode", "focus"}, {"label", label}, {"completed", v.completed}});
    }
    // The status is already "break", so this one is not muted.
    if (hooks_.notify) hooks_.notify("Focus session complete", "Good work. Take a 5-minute break.");
    return;
  }
  // Only a finished break gets here. Its label has been cleared, and so the audit outcome is
  // empty.
  if (hooks_.audit) hooks_.audit("break-over", "");
  send(v);
  if (hooks_.emit) hooks_.emit("focus:done", Json{{"mode", "break"}, {"completed", v.completed}});
  if (hooks_.notify) hooks_.notify("Break over", "Ready for another focus session?");
}

void FocusSession::Loop(const Context& ctx) {
  while (ctx.WaitFor(std::chrono::seconds(1))) {
    // TickAt changes the state and releases the lock before it calls a hook, so after a throw the
    // session is already in its next phase.
    try {
      TickAt(clock_.Now());
    } catch (...) {
      // A failing listener must not end the timer; the next tick goes on.
    }
  }
}

// False during a pause as well as a break. It takes focusMu_ itself, so it must not be called with
// that lock held.
bool FocusSession::Muted() const {
  std::lock_guard lock(focusMu_);
  return status_ == "running" && mode_ == "focus";
}

}  // namespace ardun::app
