// The automation engine: keeps the rules (validation, storage in the
// key/value record "automation.rules.v1" with webhook tokens sealed in the
// vault), fires them from a 5-second scheduler loop (time and file triggers)
// and from its entry points (events, spoken commands, webhook calls, manual
// runs), and carries out each run's actions through callbacks the core sets.
//
// Threads: every method may be called from any thread. One mutex guards the
// rules and the scheduler state; it is never held while a callback runs or a
// path is examined. Each firing runs on a thread of its own, which the
// destructor joins, so a run still in flight never outlives the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "automation/rules.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ardun::store {
class DB;
}
namespace ardun::secrets {
class Vault;
}

namespace ardun::automation {

// The key/value records of the engine.
inline constexpr std::string_view kRulesKey = "automation.rules.v1";
// Local date on which each daily rule last fired, so a restart on the same
// day does not fire it again.
inline constexpr std::string_view kScheduleKey = "automation.schedule.v1";
inline constexpr size_t kMaxRules = 200;

// The action callbacks; an empty one makes its action fail ("tools
// unavailable", "brain unavailable", "messaging unavailable"; validation of
// file rules: "file triggers unavailable").
struct Executor {
  std::function<Result<std::string>(const Context& ctx, const std::string& tool, const Json& args,
                                    const std::string& mode)>
      Tool;
  // `outside` is set when the text holds values from outside the rule (a
  // webhook body, event data, a file's or an earlier step's output): such a
  // request must not run as the user's own.
  std::function<Result<std::string>(const Context& ctx, const std::string& text,
                                    const std::string& mode, bool outside)>
      Prompt;
  std::function<void(const std::string& title, const std::string& body)> Notify;
  std::function<Status(const Context& ctx, const std::string& channel, const std::string& to,
                       const std::string& text)>
      Message;
  // The canonical form of a path the user may watch, or the refusal.
  std::function<Result<std::string>(const std::string& path)> ResolvePath;
};

// One run's outcome: its log and, when an action failed, the error.
struct RunOutcome {
  std::string log;
  std::optional<Error> error;
  bool busy = false;  // refused: the rule was already running
};

struct EngineOptions {
  const Clock* clock = nullptr;  // null: the real clock; must outlive the engine
  std::chrono::milliseconds tick = std::chrono::seconds(5);
  std::chrono::milliseconds stop_wait = std::chrono::seconds(5);
  std::chrono::milliseconds run_limit = std::chrono::minutes(10);
};

class Engine {
 public:
  // Loads the rules (a missing or unreadable record: none). REQUIRES: `db`
  // and `vault` outlive the engine; `vault` may be null (webhook rules then
  // keep no token and accept no call).
  Engine(store::DB* db, secrets::Vault* vault, Executor exec, EngineOptions opts = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Set by the core before Start: called after every counted run with the
  // rule as updated, the log and the error.
  std::function<void(const Rule&, const std::string& log, const std::optional<Error>&)> OnRun;

  // ---- Rules.

  // Checks `r` and normalises it in place (trimmed name, "safe" mode,
  // canonical path, fresh webhook token).
  Status Validate(Rule& r) const;
  Result<Rule> Save(Rule r);
  std::vector<Rule> List() const;
  std::optional<Rule> Get(std::string_view id) const;
  Status Delete(std::string_view id);
  Result<Rule> SetEnabled(std::string_view id, bool enabled);

  // ---- Triggers and runs.

  // Starts the scheduler loop; idempotent.
  void Start();
  // Stops the loop, cancels runs fired by triggers and waits (up to the
  // stop bound) until none is in progress.
  void Stop();
  bool Alive() const;
  // One scheduler step at `now`.
  void Tick(Clock::TimePoint now);
  // Fires the event rules named `name` (ignoring case, 2 s debounce per
  // rule); the number fired.
  int Emit(std::string_view name, const Json& data);
  // Fires the voice rules whose phrase the spoken text contains.
  int OnVoice(std::string_view text);
  // Starts a run of a webhook rule with `payload` in the background. A run
  // refused because the rule is busy is recorded in the rule's log and the
  // audit.
  void FireWebhook(const Rule& r, Json payload);
  // Runs one rule now in the caller's thread (enabled or not); "rule not
  // found" for an unknown id.
  Result<RunOutcome> Run(const Context& ctx, std::string_view id, const Json& payload);

  // Waits until no fired run is in progress (tests).
  void Drain();

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void load();
  // Writes the whole list (tokens to the vault). REQUIRES: mu_ held.
  Status storeLocked();
  Status storeScheduleLocked();
  // Runs `r` on a thread of its own (nothing once the engine is closing).
  void goJob(Rule r, Json payload, bool record_busy);
  RunOutcome execute(const Rule& r, Json payload, const Context& ctx, bool record_busy);
  RunOutcome runActions(const Rule& r, Json& payload, const Context& ctx);
  Status validateCond(const Cond* c, int depth) const;
  uint64_t fingerprint(const std::string& path, bool* exists) const;

  store::DB* db_;
  secrets::Vault* vault_;
  Executor exec_;
  EngineOptions opts_;
  const Clock& clock_;

  mutable std::mutex mu_;  // guards everything down to thread_
  std::map<std::string, Rule, std::less<>> rules_;
  std::map<std::string, bool, std::less<>> busy_;
  std::map<std::string, std::string, std::less<>> lastAt_;
  std::map<std::string, Clock::TimePoint, std::less<>> lastEv_;
  std::map<std::string, uint64_t, std::less<>> files_;
  std::optional<Context> stop_;  // the running loop's stop signal
  bool alive_ = false;
  std::optional<Context> root_;  // runs fired by triggers take their context from it
  uint64_t gen_ = 0;             // which loop is the current one
  std::thread thread_;
  std::set<std::string, std::less<>> unsealed_;  // webhook tokens not yet in the vault
  std::condition_variable idle_;                 // signalled when a run ends

  std::mutex jobs_mu_;  // guards jobs_ and closing_
  std::list<Job> jobs_;
  bool closing_ = false;
};

}  // namespace ardun::automation
