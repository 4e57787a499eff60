// The hive of background helpers ("bees"): small named agents that carry out
// a plain-language task on their own every `intervalSec` seconds, in one of
// the assistant's work modes, with a status, counters and a run log.
//
// The hive holds at most 50 bees, keeps them in the key/value record
// "bees.v1", runs one loop thread per running bee, lets at most 3 runs of all
// bees proceed at once (the run slots, shared by loop and manual runs),
// records every run in the table `bee_runs` (the newest 200 rows per bee
// remain) and reports every visible change through `OnUpdate`. How a task is
// carried out is the `Runner`'s business.
//
// Threads: every method may be called from any thread. `mu_` guards the bee
// map, the loop map and every field of every record; it is held for the save
// of "bees.v1" but never while the runner works, while `bee_runs` is written
// or while `OnUpdate` runs. Every thread the hive starts is joined by
// `Shutdown` (and the destructor), which first ends the context of every loop
// and run, so no run outlives the hive or the database it writes to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "store/db.h"

namespace ardun::bees {

// One bee. JSON: every key always present.
struct Bee {
  std::string id;           // "bee_…"
  std::string name;         // 1 to 60 characters
  std::string task;         // 3 to 4000 characters
  int64_t intervalSec = 0;  // 30 to 604800
  std::string mode;         // one of the five work modes
  std::string color;        // "#RRGGBB"
  std::string status;       // "running", "paused" or "stopped"
  bool busy = false;        // a run is under way or waiting for a slot
  int64_t runs = 0;         // since creation or the last Stop
  int64_t errors = 0;
  int64_t lastRun = 0;     // Unix ms the last run ended, 0 = never
  int64_t nextRun = 0;     // Unix ms the loop starts its next run, 0 unless running
  std::string lastResult;  // at most 300 bytes and "…"
  int64_t created = 0;
};
void to_json(Json& j, const Bee& b);
void from_json(const Json& j, Bee& b);

// One row of the run log.
struct Run {
  std::string bee;
  int64_t ts = 0;  // Unix ms the run ended
  bool ok = false;
  std::string output;
  int64_t ms = 0;
};
void to_json(Json& j, const Run& r);

// One execution of a bee's task: the output text, or the failure.
using Runner = std::function<Result<std::string>(const Context&, const Bee&)>;

inline constexpr std::string_view kRecord = "bees.v1";
inline constexpr std::string_view kDefaultColor = "#FFB35C";

class Hive {
 public:
  static constexpr size_t kMaxBees = 50;
  static constexpr int kSlots = 3;
  static constexpr int64_t kKeepRuns = 200;
  static constexpr size_t kMaxOutput = 8000;
  static constexpr size_t kMaxLastResult = 300;
  static constexpr std::chrono::seconds kRunLimit{300};

  // Creates the run table ("zizo-riri: %w" is the caller's) and loads
  // "bees.v1"; a missing or unreadable record gives an empty hive. Loaded bees
  // are never busy; their statuses stay as saved. REQUIRES: `db` and `clock`
  // outlive the hive.
  static Result<std::unique_ptr<Hive>> New(store::DB* db, Runner run,
                                           const Clock& clock = RealClock());
  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  // Trims and validates; a new bee is "paused" unless `start` is set.
  // "hive is full (50 bees)" for a 51st.
  Result<Bee> Create(std::string_view name, std::string_view task, int64_t intervalSec,
                     std::string_view mode, std::string_view color, bool start);
  // Replaces name, task, interval and mode, and the colour when not empty; a
  // running bee's loop restarts (its next run comes `FirstDelay` later).
  Result<Bee> Update(std::string_view id, std::string_view name, std::string_view task,
                     int64_t intervalSec, std::string_view mode, std::string_view color);
  // A copy, or "bee not found".
  Result<Bee> Get(std::string_view id) const;
  // Copies of all bees, oldest first.
  std::vector<Bee> List() const;
  Result<Bee> Start(std::string_view id);
  Result<Bee> Pause(std::string_view id);
  // Also clears `runs` and `errors`.
  Result<Bee> Stop(std::string_view id);
  // Stops the bee, deletes it and its run log.
  ardun::Status Remove(std::string_view id);
  // One run now, waiting for a free slot. Refusals are errors ("bee not
  // found", "bee is already working", the context's error while waiting); a
  // task that failed is a `Run` with `ok` false and "error: …" as output.
  Result<Run> RunNow(const Context& ctx, std::string_view id);
  // RunNow on a thread of the hive; the run ends at Shutdown at the latest.
  void RunInBackground(std::string_view id);
  // The newest `n` rows of the bee, newest first; n outside 1..200 means 50.
  Result<std::vector<Run>> Logs(std::string_view id, int n) const;

  // Starts every bee whose status is "running".
  void Resume();
  // Starts the running bees that lost their loop.
  void Heal();
  // False when a running bee has no loop.
  bool Alive() const;
  // Ends every loop and run, joins their threads and saves; statuses stay, so
  // running bees start again with the next Resume. Later calls do nothing
  // more; nothing starts afterwards.
  void Shutdown();

  // Called outside the lock with a copy after every visible change. Set
  // before the hive is shared.
  std::function<void(const Bee&)> OnUpdate;
  // The wait before a loop's first run; tests shorten it.
  std::chrono::milliseconds FirstDelay{3000};

 private:
  struct LoopRef {
    Context ctx;
    uint64_t gen = 0;
  };
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Hive(store::DB* db, Runner run, const Clock& clock);
  void load();
  // Writes "bees.v1". REQUIRES: mu_ held.
  ardun::Status saveLocked();
  void report(const Bee& b) const;
  // Cancels and forgets the bee's loop. REQUIRES: mu_ held.
  void cancelLocked(const std::string& id);
  Result<Bee> setStatus(std::string_view id, std::string_view status);
  void loop(std::string id, Context ctx, uint64_t gen);
  // Starts `fn` on a thread Shutdown joins; false once the hive is shut.
  bool spawn(std::function<void()> fn);
  bool acquireSlot(const Context& ctx);
  void releaseSlot();

  store::DB* db_;
  Runner run_;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Bee, std::less<>> bees_;
  std::map<std::string, LoopRef, std::less<>> cancel_;
  uint64_t gen_ = 0;  // guarded by mu_

  std::mutex slot_mu_;
  std::condition_variable slot_cv_;
  int free_ = kSlots;  // guarded by slot_mu_

  const Context life_;  // ends every loop and run at Shutdown
  std::mutex task_mu_;
  std::vector<Task> tasks_;  // guarded by task_mu_
  bool closed_ = false;      // guarded by task_mu_
};

}  // namespace ardun::bees
