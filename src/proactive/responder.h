// The proactive responder: small rules that offer the user a suggestion
// without being asked. Message rules look at each chat message the user
// sends; tick rules look at the clock once per tick of the responder's loop.
// Each rule has a name and a cool-down; a suggestion that passes is stamped
// with the rule's name and the pass's time and handed to `Emit`.
//
// A tick rule's cool-down starts when the rule is started, so a slow rule
// (a backup) never runs twice at once; when it then yields nothing, the
// cool-down is taken back, so a rule that waits for its moment (07:00, a due
// reminder) is asked again on the next tick instead of a whole cool-down
// later, and a daily cadence neither drifts nor skips days.
//
// Threads: every method may be called from any thread. `mu_` guards the
// rules, the cool-down map, the switch, the loop's context and the jobs; rule
// functions and `Emit` are always called outside it and may run on several
// threads at once. The destructor joins every tick job still running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/loop.h"

namespace ardun::proactive {

// One suggestion; the payload of the page event "proactive".
struct Suggestion {
  std::string rule;    // set by the responder
  std::string text;    // what the user is told
  std::string action;  // a request the user might make next; "" for none
  bool speak = false;  // the text may be spoken
  int64_t ts = 0;      // Unix ms of the pass, set by the responder
};
// Keys rule, text, action (left out when empty), speak, ts.
void to_json(Json& j, const Suggestion& s);

using Time = Clock::TimePoint;

struct Rule {
  std::string Name;
  std::function<std::optional<Suggestion>(const Context&, std::string_view text)> OnMessage;
  std::function<std::optional<Suggestion>(const Context&, Time t)> OnTick;
  std::chrono::milliseconds Cooldown{0};
  // When set, the end of a cool-down that started at `last` (instead of
  // `last` + Cooldown), for rules whose cadence follows the calendar.
  std::function<Time(Time last)> CooldownEnd;
};

class Responder {
 public:
  // How long Stop waits for running tick jobs, and how long one may run.
  static constexpr std::chrono::seconds kStopWait{5};
  static constexpr std::chrono::seconds kJobLimit{300};

  // REQUIRES: `clock` outlives the responder.
  explicit Responder(const Clock& clock = RealClock());
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Appends a rule; before or after Start.
  void Register(Rule r);
  // Starts the tick loop (first pass one period later); no-op while running.
  void Start(std::chrono::milliseconds period);
  // Stops the loop, ends the jobs' context and waits up to 5 s for them.
  void Stop();
  // The message pass on the caller's thread; returns what it emitted.
  std::vector<Suggestion> OnMessage(const Context& ctx, std::string_view text);
  // The message pass on a thread of the responder, for callers that must not
  // wait (the chat page's send).
  void OfferMessage(std::string text);
  // A synchronous tick pass at `t` on the caller's thread.
  std::vector<Suggestion> Tick(const Context& ctx, Time t);

  // Receives every suggestion that passed. Set before the responder is shared.
  std::function<void(const Suggestion&)> Emit;
  // An extra switch; empty means always on.
  std::function<bool()> Enabled;

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  bool isOn();
  // REQUIRES: mu_ held.
  bool coolingLocked(const Rule& r, Time t) const;
  void emit(Suggestion s, const std::string& rule, Time t);
  // The tick pass of the running loop: each tick rule on a job of its own.
  void tickAsync(Time t);
  void reapLocked();

  const Clock& clock_;
  std::mutex life_mu_;  // serialises Start and Stop (settings reactions race)
  std::mutex mu_;
  std::vector<Rule> rules_;
  std::map<std::string, Time, std::less<>> last_;
  bool on_ = false;
  std::optional<Context> run_;  // the running loop's context
  int jobs_ = 0;
  std::vector<Job> threads_;
  Loop loop_;
};

}  // namespace ardun::proactive
