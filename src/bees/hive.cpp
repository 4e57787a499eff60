/*
 * Keeps the set of bees in memory, mirrors it to the database, and runs each bee's task on a timer
 * or on request. Start registers a cancellable context in `cancel_` and spawns a thread running
 * `loop`, which waits and then calls RunNow; manual runs enter at RunNow too, so both share the
 * busy flag and the run slots. Status changes go through setStatus or Start, which replace or drop
 * that registration, save, and then report a copy. Methods that call one another release `mu_`
 * first, because it is not recursive. Shutdown closes spawning, cancels everything, joins the
 * threads and saves last.
 */
#include "bees/hive.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "agent/modes.h"
#include "base/text.h"
#include "base/utf8.h"
#include "security/redact.h"

namespace ardun::bees {

namespace {

constexpr std::string_view kNotFound = "bee not found";

// The limit applies to the text before the ellipsis, so a shortened result is up to three bytes
// longer than `n`.
std::string cut(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(utf8::CutBytes(s, n)) + "…";
}

ardun::Status validate(std::string_view name, std::string_view task, int64_t interval,
                       std::string_view mode) {
  TRY(security::ValidateLength("name", name, 1, 60));
  TRY(security::ValidateLength("task", task, 3, 4000));
  // Both ends are allowed; 604800 is 7 * 24 * 3600 seconds.
  if (interval < 30 || interval > 604800) {
    return Error("interval must be between 30 seconds and 7 days");
  }
  if (!agent::ValidMode(mode)) return Error("unknown mode");
  return Ok();
}

}  // namespace

void to_json(Json& j, const Bee& b) {
  j = Json{{"id", b.id},
           {"name", b.name},
           {"task", b.task},
           {"intervalSec", b.intervalSec},
           {"mode", b.mode},
           {"color", b.color},
           {"status", b.status},
           {"busy", b.busy},
           {"runs", b.runs},
           {"errors", b.errors},
           {"lastRun", b.lastRun},
           {"nextRun", b.nextRun},
           {"lastResult", b.lastResult},
           {"created", b.created}};
}

// Keys missing from the record leave the member's default, so a record saved without some field
// still loads.
void from_json(const Json& j, Bee& b) {
  json::GetTo(j, "id", b.id);
  json::GetTo(j, "name", b.name);
  json::GetTo(j, "task", b.task);
  json::GetTo(j, "intervalSec", b.intervalSec);
  json::GetTo(j, "mode", b.mode);
  json::GetTo(j, "color", b.color);
  json::GetTo(j, "status", b.status);
  json::GetTo(j, "busy", b.busy);
  json::GetTo(j, "runs", b.runs);
  json::GetTo(j, "errors", b.errors);
  json::GetTo(j, "lastRun", b.lastRun);
  json::GetTo(j, "nextRun", b.nextRun);
  json::GetTo(j, "lastResult", b.lastResult);
  json::GetTo(j, "created", b.created);
}

void to_json(Json& j, const Run& r) {
  j = Json{{"bee", r.bee}, {"ts", r.ts}, {"ok", r.ok}, {"output", r.output}, {"ms", r.ms}};
}

Hive::Hive(store::DB* db, Runner run, const Clock& clock)
    : db_(db), run_(std::move(run)), clock_(clock), life_(Context::Background().WithCancel()) {}

Result<std::unique_ptr<Hive>> Hive::New(store::DB* db, Runner run, const Clock& clock) {
  TRY(
      db->ExecAll({"CREATE TABLE IF NOT EXISTS bee_runs (rid INTEGER PRIMARY KEY AUTOINCREMENT, "
                   "bee TEXT NOT NULL, ts INTEGER NOT NULL, ok INTEGER NOT NULL, output TEXT NOT "
                   "NULL, ms INTEGER NOT NULL)",
                   "CREATE INDEX IF NOT EXISTS bee_runs_bee ON bee_runs(bee, rid)"}));
  // The constructor is private, so std::make_unique cannot reach it. Loading starts no loops; bees
  // saved as "running" wait for Resume.
  std::unique_ptr<Hive> h(new Hive(db, std::move(run), clock));
  h->load();
  return h;
}

Hive::~Hive() { Shutdown(); }

void Hive::load() {
  Json stored;
  if (!db_->GetJSON(kRecord, stored) || !stored.is_array()) return;
  std::lock_guard lock(mu_);
  for (const auto& item : stored) {
    Bee b;
    try {
      from_json(item, b);
    } catch (const std::exception&) {
      continue;  // one damaged entry must not lose the others
    }
    // The id is the map key, so an entry without one could not be addressed. If two entries share
    // an id, the later one wins.
    if (b.id.empty()) continue;
    // A save made during a run stores busy as true. No run survives a restart, and a leftover flag
    // would make RunNow refuse this bee for good.
    b.busy = false;
    bees_[b.id] = std::move(b);
  }
}

// Rewrites the whole record each time, so a save also carries any other bee's changes made since
// the last one.
ardun::Status Hive::saveLocked() {
  Json all = Json::array();
  for (const auto& [id, b] : bees_) all.push_back(b);
  return db_->PutJSON(kRecord, all);
}

// Call it with `mu_` released: a listener may call back into the hive, and locking again on the
// same thread would deadlock.
void Hive::report(const Bee& b) const {
  if (!OnUpdate) return;
  try {
    OnUpdate(b);
  } catch (...) {
    // A failing listener must not break the hive's own bookkeeping.
  }
}

// Also ends a run the loop has under way, since that run's context derives from the loop's. A
// manual run has a different parent context and goes on.
void Hive::cancelLocked(const std::string& id) {
  auto it = cancel_.find(id);
  if (it == cancel_.end()) return;
  it->second.ctx.Cancel();
  cancel_.erase(it);
}

Result<Bee> Hive::Create(std::string_view name_in, std::string_view task_in, int64_t intervalSec,
                         std::string_view mode_in, std::string_view color, bool start) {
  // Trimmed before validation, so a name made only of blanks is measured as empty.
  const std::string name(text::TrimSpace(name_in));
  const std::string task(text::TrimSpace(task_in));
  const std::string mode = mode_in.empty() ? "safe" : std::string(mode_in);
  TRY(validate(name, task, intervalSec, mode));
  Bee b;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the insertion, so two callers cannot both take the last
    // place.
    if (bees_.size() >= kMaxBees) return Error("hive is full (50 bees)");
    b.id = store::NewID("bee", clock_);
    b.name = name;
    b.task = task;
    b.intervalSec = intervalSec;
    b.mode = mode;
    b.color = color.empty() ? std::string(kDefaultColor) : std::string(color);
    b.status = "paused";
    b.created = clock_.UnixMillis();
    bees_[b.id] = b;
    if (auto saved = saveLocked(); !saved) {
      // Not stored means not created: the caller sees the failure.
      bees_.erase(b.id);
      return saved.error().Wrap("save bees: %w");
    }
  }
  // Start takes `mu_` itself, so the block above has to end first.
  if (start) return Start(b.id);
  return b;
}

Result<Bee> Hive::Update(std::string_view id, std::string_view name, std::string_view task,
                         int64_t intervalSec, std::string_view mode, std::string_view color) {
  TRY(validate(name, task, intervalSec, mode));
  bool running = false;
  {
    std::lock_guard lock(mu_);
    auto it = bees_.find(id);
    if (it == bees_.end()) return Error(std::string(kNotFound));
    Bee& b = it->second;
    b.name = std::string(name);
    b.task = std::string(task);
    b.intervalSec = intervalSec;
    b.mode = std::string(mode);
    if (!color.empty()) b.color = std::string(color);
    // Noted under the lock and acted on after it, because Pause and Start both lock `mu_`.
    running = b.status == "running";
    if (auto saved = saveLocked(); !saved) return saved.error().Wrap("save bees: %w");
  }
  if (running) {
    // Restarting ends the old loop's wait, which was set with the previous interval. Listeners see
    // "paused" and then "running".
    TRY(Pause(id));
    return Start(id);
  }
  return Get(id);
}

Result<Bee> Hive::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = bees_.find(id);
  if (it == bees_.end()) return Error(std::string(kNotFound));
  return it->second;
}

std::vector<Bee> Hive::List() const {
  std::vector<Bee> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, b] : bees_) out.push_back(b);
  }
  // The map yields bees in id order, and the stable sort keeps that order among bees created in
  // the same millisecond.
  std::stable_sort(out.begin(), out.end(),
                   [](const Bee& a, const Bee& b) { return a.created < b.created; });
  return out;
}

// Shared by Pause, Stop and Remove. The loop is cancelled and the new status reported even if the
// save fails; the error is returned afterwards, so it means "not stored", not "not changed".
Result<Bee> Hive::setStatus(std::string_view id, std::string_view status) {
  Bee copy;
  ardun::Status saved;
  {
    std::lock_guard lock(mu_);
    auto it = bees_.find(id);
    if (it == bees_.end()) return Error(std::string(kNotFound));
    cancelLocked(it->first);
    it->second.status = std::string(status);
    if (status != "running") it->second.nextRun = 0;
    saved = saveLocked();
    copy = it->second;
  }
  report(copy);
  if (!saved) return saved.error().Wrap("save bees: %w");
  return copy;
}

Result<Bee> Hive::Start(std::string_view id) {
  Bee copy;
  Context ctx = life_.WithCancel();
  uint64_t gen = 0;
  ardun::Status saved;
  {
    std::lock_guard lock(mu_);
    auto it = bees_.find(id);
    if (it == bees_.end()) return Error(std::string(kNotFound));
    cancelLocked(it->first);
    // The generation tells an old loop from its replacement. If loop 1 is still unwinding when
    // loop 2 is registered, it finds generation 2 in `cancel_` and leaves the entry alone.
    gen = ++gen_;
    // Registered before the thread exists, so the loop cannot finish ahead of its own entry, and
    // Heal never sees a running bee without one in between.
    cancel_.insert_or_assign(it->first, LoopRef{ctx, gen});
    it->second.status = "running";
    saved = saveLocked();
    copy = it->second;
  }
  report(copy);
  // spawn refuses once the hive is shut. The unused entry is then removed, unless another Start
  // has replaced it, and the status stays "running".
  if (!spawn([this, bee_id = copy.id, ctx, gen] { loop(bee_id, ctx, gen); })) {
    std::lock_guard lock(mu_);
    auto it = cancel_.find(copy.id);
    if (it != cancel_.end() && it->second.gen == gen) cancel_.erase(it);
  }
  if (!saved) return saved.error().Wrap("save bees: %w");
  return copy;
}

Result<Bee> Hive::Pause(std::string_view id) { return setStatus(id, "paused"); }

Result<Bee> Hive::Stop(std::string_view id) {
  TRY(setStatus(id, "stopped"));
  std::lock_guard lock(mu_);
  // Looked up again because `mu_` was free after setStatus, and another thread may have removed
  // the bee.
  auto it = bees_.find(id);
  if (it == bees_.end()) return Error(std::string(kNotFound));
  it->second.runs = 0;
  it->second.errors = 0;
  if (auto saved = saveLocked(); !saved) return saved.error().Wrap("save bees: %w");
  return it->second;
}

ardun::Status Hive::Remove(std::string_view id) {
  auto stopped = setStatus(id, "stopped");
  // Only an unknown bee ends the removal here; a failed save does not, as the record is written
  // again below. The comparison works because setStatus returns this message unwrapped.
  if (!stopped && stopped.error().message() == kNotFound) return stopped.error();
  ardun::Status saved;
  {
    std::lock_guard lock(mu_);
    bees_.erase(std::string(id));
    saved = saveLocked();
  }
  (void)db_->Exec("DELETE FROM bee_runs WHERE bee=?", {std::string(id)});
  if (!saved) return saved.error().Wrap("save bees: %w");
  return Ok();
}

// Returns true with one slot taken, which the caller must give back through releaseSlot, or false
// when the context ended first.
bool Hive::acquireSlot(const Context& ctx) {
  // The context's own cancellation wakes the wait; a deadline is noticed by
  // the short poll.
  const uint64_t hook = ctx.OnCancel([this] {
    // Locking before the notify keeps it from slipping between a waiter's check and its wait. Keep
    // `mu_` out of this hook, since cancelLocked cancels contexts while holding it.
    std::lock_guard lock(slot_mu_);
    slot_cv_.notify_all();
  });
  bool got = false;
  {
    std::unique_lock lock(slot_mu_);
    // Done is tested before the slot count, so an ended context takes no slot even if one is free.
    while (!ctx.Done()) {
      if (free_ > 0) {
        --free_;
        got = true;
        break;
      }
      slot_cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
  ctx.RemoveOnCancel(hook);
  return got;
}

void Hive::releaseSlot() {
  {
    std::lock_guard lock(slot_mu_);
    ++free_;
  }
  // One freed slot can serve only one waiter.
  slot_cv_.notify_one();
}

Result<Run> Hive::RunNow(const Context& ctx, std::string_view id) {
  Bee copy;
  {
    std::lock_guard lock(mu_);
    auto it = bees_.find(id);
    if (it == bees_.end()) return Error(std::string(kNotFound));
    if (it->second.busy) return Error("bee is already working");
    // Set before waiting for a slot, so a second call for the same bee is refused at once and does
    // not queue behind the first.
    it->second.busy = true;
    // The runner works on this copy; an Update made meanwhile applies from the next run.
    copy = it->second;
  }
  report(copy);

  if (!acquireSlot(ctx)) {
    // A run that never got a slot leaves no log row and no counts, only the busy flag to clear.
    // The optional stays empty if the bee was removed during the wait.
    std::optional<Bee> idle;
    {
      std::lock_guard lock(mu_);
      auto it = bees_.find(id);
      if (it != bees_.end()) {
        it->second.busy = false;
        idle = it->second;
      }
    }
    if (idle) report(*idle);
    return ctx.Err().error();
  }

  // Taken after the slot is won, so the logged duration leaves out the queueing time. The steady
  // clock is not affected by changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  Result<std::string> out = Error("bee crashed and was recovered");
  {
    // Ends at the caller's cancellation or after 300 seconds, whichever comes first. Nothing
    // interrupts the runner by force; it has to watch the context.
    const Context run_ctx = ctx.WithTimeout(kRunLimit);
    try {
      out = run_ ? run_(run_ctx, copy) : Result<std::string>(Error("no runner"));
    } catch (...) {
      out = Error("bee crashed and was recovered");
    }
    // A runner that gave up without a reason still ended on the deadline.
    run_ctx.Cancel();
  }
  // Given back before the database work, so a waiting bee need not wait for the log to be written.
  releaseSlot();

  Run r;
  r.bee = copy.id;
  r.ts = clock_.UnixMillis();
  r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started)
             .count();
  r.ok = out.has_value();
  // Redacted before it is cut, so a cut cannot leave part of a key behind.
  r.output = cut(r.ok ? security::RedactSecrets(*out)
                      : "error: " + security::RedactSecrets(out.error().message()),
                 kMaxOutput);

  (void)db_->Exec("INSERT INTO bee_runs(bee,ts,ok,output,ms) VALUES(?,?,?,?,?)",
                  {r.bee, r.ts, r.ok ? 1 : 0, r.output, r.ms});
  (void)db_->Exec(
      "DELETE FROM bee_runs WHERE bee=? AND rid NOT IN (SELECT rid FROM bee_runs WHERE bee=? "
      "ORDER BY rid DESC LIMIT 200)",
      {r.bee, r.bee});

  // The bee may have been removed while it worked. Then there is nothing to count or report, but
  // the caller still gets the run.
  std::optional<Bee> after;
  {
    std::lock_guard lock(mu_);
    auto it = bees_.find(id);
    if (it != bees_.end()) {
      Bee& b = it->second;
      b.busy = false;
      ++b.runs;
      if (!r.ok) ++b.errors;
      b.lastRun = r.ts;
      // A second, shorter cut of the logged text: 9000 ASCII bytes leave 8000 and an ellipsis in
      // the log, and 300 and an ellipsis here.
      b.lastResult = cut(r.output, kMaxLastResult);
      after = b;
    }
    (void)saveLocked();
  }
  if (after) report(*after);
  return r;
}

void Hive::RunInBackground(std::string_view id) {
  (void)spawn([this, bee_id = std::string(id)] { (void)RunNow(life_, bee_id); });
}

Result<std::vector<Run>> Hive::Logs(std::string_view id, int n) const {
  // The upper bound matches the LIMIT 200 written out in RunNow's clean-up statement; change the
  // two together.
  if (n < 1 || n > kKeepRuns) n = 50;
  auto rows = TRY(
      db_->Query("SELECT bee,ts,ok,output,ms FROM bee_runs WHERE bee=? ORDER BY rid DESC LIMIT ?",
                 {std::string(id), n}));
  std::vector<Run> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // The column numbers follow the order of the SELECT list above.
    out.push_back(Run{row.Text(0), row.Int(1), row.Int(2) != 0, row.Text(3), row.Int(4)});
  }
  return out;
}

// Takes its arguments by value because it outlives the Start call that launched it.
void Hive::loop(std::string id, Context ctx, uint64_t gen) {
  bool first = true;
  for (;;) {
    // Read afresh on every turn, so a changed interval or a removed bee is noticed.
    auto b = Get(id);
    if (!b || b->status != "running") break;
    // The wait begins after the previous run has ended: with an interval of 60 and a run of 20
    // seconds, runs start about 80 seconds apart.
    const std::chrono::milliseconds wait =
        first ? FirstDelay : std::chrono::milliseconds(b->intervalSec * 1000);
    first = false;
    {
      std::lock_guard lock(mu_);
      // A loop cancelled after the read above must not stamp a paused bee.
      if (ctx.Done()) break;
      auto it = bees_.find(id);
      if (it == bees_.end()) break;
      it->second.nextRun = clock_.UnixMillis() + wait.count();
    }
    if (!ctx.WaitFor(wait)) break;
    (void)RunNow(ctx, id);  // a bee busy with a manual run skips this turn
  }
  std::lock_guard lock(mu_);
  auto it = cancel_.find(id);
  // Only its own entry is erased; after a restart the id already belongs to a newer loop.
  if (it != cancel_.end() && it->second.gen == gen) cancel_.erase(it);
}

bool Hive::spawn(std::function<void()> fn) {
  std::lock_guard lock(task_mu_);
  // Checked under the lock Shutdown uses to set it, so no thread can be added after Shutdown has
  // taken the list.
  if (closed_) return false;
  // Join what has finished so a long session does not pile up threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The flag is set after `fn` returns, so this join hardly waits. A thread that calls spawn
    // from inside its own `fn` still has it unset and never joins itself.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // Shared by the thread and its Task, so it stays valid when the vector moves its elements or
  // drops the Task.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  return true;
}

void Hive::Resume() {
  // The ids are collected first because Start locks `mu_`. A bee removed in between makes Start
  // return an error, which is ignored.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, b] : bees_) {
      if (b.status == "running") ids.push_back(id);
    }
  }
  for (const auto& id : ids) (void)Start(id);
}

void Hive::Heal() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, b] : bees_) {
      // Unlike Resume, this passes over bees with a registered loop, so their current wait is not
      // restarted.
      if (b.status == "running" && !cancel_.contains(id)) ids.push_back(id);
    }
  }
  for (const auto& id : ids) (void)Start(id);
}

bool Hive::Alive() const {
  std::lock_guard lock(mu_);
  for (const auto& [id, b] : bees_) {
    if (b.status == "running" && !cancel_.contains(id)) return false;
  }
  return true;
}

// Must not run on one of the hive's own threads, for instance from a listener called by a loop,
// because that thread would then join itself.
void Hive::Shutdown() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(task_mu_);
    if (closed_) return;
    closed_ = true;
    // Swapped out so the joins run without `task_mu_`, which a thread still finishing may need in
    // spawn.
    tasks.swap(tasks_);
  }
  life_.Cancel();
  {
    std::lock_guard lock(mu_);
    for (auto& [id, ref] : cancel_) ref.ctx.Cancel();
    cancel_.clear();
  }
  // Done without `mu_`, since loops and runs need it to finish their bookkeeping.
  for (auto& t : tasks) t.thread.join();
  // Saved after the joins, so the counters of the last runs are included.
  std::lock_guard lock(mu_);
  (void)saveLocked();
}

}  // namespace ardun::bees
