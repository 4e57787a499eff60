/*
 * Keeps automation rules and runs their actions when a trigger fires. Save, Delete and SetEnabled
 * change the rules in memory and write the whole list to the database, with webhook tokens held
 * apart in the vault. A loop thread calls Tick for file and time rules; Emit, OnVoice and
 * FireWebhook bring in the other triggers, and these four hand rule copies to goJob, which starts
 * a thread per run. There execute admits one run per rule at a time, checks the condition and
 * records what runActions returns. mu_ guards rules and trigger state, jobs_mu_ the thread list;
 * methods ending in Locked need mu_ held.
 */
#include "automation/engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "agent/modes.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/utf8.h"
#include "memory/store.h"
#include "secrets/vault.h"
#include "security/redact.h"
#include "store/db.h"
#include "tools/quote.h"

namespace ardun::automation {

namespace {

// Both limits are in bytes: kMaxLog for the lastResult kept with a rule, kMaxLine for one step's
// output in the log.
constexpr size_t kMaxLog = 2000;
constexpr size_t kMaxLine = 1000;
constexpr int64_t kMinEvery = 60;
// 30 days in seconds: 30 × 86400 = 2592000.
constexpr int64_t kMaxEvery = 2592000;
constexpr int kMaxDepth = 8;
constexpr size_t kMaxPattern = 200;
constexpr auto kDebounce = std::chrono::seconds(2);

// The vault key of a rule's token. Loading, storing and deleting all build it here; with another
// prefix, tokens already stored would no longer be found.
std::string TokenName(std::string_view id) { return "webhook:" + std::string(id); }

// Accepts 00:00 to 23:59 with two digits on each side: "07:30" passes, "7:30" and "24:00" do not.
// Tick cuts hour and minute out at fixed positions and relies on this shape.
const RE2& AtRE() {
  static const RE2 re(R"(^([01]\d|2[0-3]):[0-5]\d$)");
  return re;
}

// localtime_r fills a struct of the caller's own; the shared buffer of localtime could be
// overwritten by another thread, as the loop and the jobs both come here.
std::tm Local(Clock::TimePoint t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

std::string DateText(const std::tm& tm) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// RFC 3339 with seconds and the zone offset ("Z" for UTC).
std::string ISOText(const std::tm& tm) {
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already taken, so the division works on a positive number: -12600 gives '-', 12600
  // / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  off = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

int64_t Nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string Cut(std::string_view s, size_t n) { return std::string(utf8::CutBytes(s, n)); }

}  // namespace

// The engine does not own db and vault; both may be null, but otherwise must outlive it, since job
// threads use them until the destructor has joined them.
Engine::Engine(store::DB* db, secrets::Vault* vault, Executor exec, EngineOptions opts)
    : db_(db),
      vault_(vault),
      exec_(std::move(exec)),
      opts_(opts),
      clock_(opts.clock ? *opts.clock : RealClock()) {
  load();
}

// Stop waits only for a limited time, so the threads are joined here as well. closing_ is set
// under the same lock as the swap: goJob either got its job into the list before or starts none.
// The joins come after the lock is released because a running job may itself reach goJob.
Engine::~Engine() {
  Stop();
  std::list<Job> jobs;
  {
    std::lock_guard lock(jobs_mu_);
    closing_ = true;
    jobs.swap(jobs_);
  }
  for (Job& j : jobs) j.thread.join();
}

// Runs in the constructor, before there is a second thread, and so takes no lock.
void Engine::load() {
  Json stored;
  if (db_ && db_->GetJSON(kRulesKey, stored) && stored.is_array()) {
    for (const Json& item : stored) {
      Rule r;
      try {
        r = item.get<Rule>();
      } catch (const std::exception&) {
        // One record that does not parse must not keep the others from loading.
        continue;
      }
      if (r.id.empty()) continue;
      if (r.trigger.type == "webhook") {
        if (!r.trigger.token.empty()) {
          unsealed_.insert(r.id);  // an old record in the clear: sealed at the next write
        } else if (vault_) {
          r.trigger.token = vault_->Get(TokenName(r.id));
        }
      }
      rules_[r.id] = std::move(r);
    }
  }
  Json sched;
  if (db_ && db_->GetJSON(kScheduleKey, sched) && sched.is_object()) {
    for (auto it = sched.begin(); it != sched.end(); ++it) {
      // Dates of rules that no longer exist are left behind here.
      if (it->is_string() && rules_.contains(it.key())) lastAt_[it.key()] = it->get<std::string>();
    }
  }
}

// Needs mu_ held. Tokens go to the vault before the list is written without them: if the vault
// refuses, TRY returns early and the database keeps its earlier record. An id leaves unsealed_
// only after its token is stored, so a failed one is tried again at the next write.
Status Engine::storeLocked() {
  if (vault_) {
    for (auto it = unsealed_.begin(); it != unsealed_.end();) {
      auto r = rules_.find(*it);
      if (r != rules_.end() && r->second.trigger.type == "webhook" &&
          !r->second.trigger.token.empty()) {
        TRY(vault_->Set(TokenName(*it), r->second.trigger.token));
      }
      it = unsealed_.erase(it);
    }
  }
  Json list = Json::array();
  for (const auto& [id, r] : rules_) {
    Json j = r;
    // Only the JSON copy loses the token; the rule in memory keeps it.
    if (r.trigger.type == "webhook") j["trigger"].erase("token");
    list.push_back(std::move(j));
  }
  if (!db_) return Ok();
  return db_->PutJSON(kRulesKey, list);
}

Status Engine::storeScheduleLocked() {
  if (!db_) return Ok();
  Json j = Json::object();
  for (const auto& [id, date] : lastAt_) j[id] = date;
  return db_->PutJSON(kScheduleKey, j);
}

// ---- Validation.

Status Engine::validateCond(const Cond* c, int depth) const {
  // No condition is valid: the rule then has nothing to check.
  if (c == nullptr) return Ok();
  // The root has depth 0, so eight levels below it pass and a node at depth 9 is refused. This
  // also bounds the recursion.
  if (depth > kMaxDepth) return Error("condition nested too deeply");
  for (const Cond& child : c->all) TRY(validateCond(&child, depth + 1));
  for (const Cond& child : c->any) TRY(validateCond(&child, depth + 1));
  for (const Cond& child : c->not_) TRY(validateCond(&child, depth + 1));
  // A node without a field only groups its children, so its operator is not looked at.
  if (c->field.empty()) return Ok();
  const auto& ops = Operators();
  if (std::find(ops.begin(), ops.end(), c->op) == ops.end()) {
    return Error("unknown operator " + tools::Quote(c->op));
  }
  if (c->op == "matches") {
    std::string pattern = c->value.is_string() ? c->value.get<std::string>() : "";
    if (pattern.size() > kMaxPattern) return Error("regex too long");
    // Compiled here only to find errors while the rule is being saved; Quiet keeps RE2 from
    // logging a bad pattern, as the error goes to the caller.
    RE2 re(pattern, RE2::Quiet);
    if (!re.ok()) return Error("bad regex: " + re.error());
  }
  return Ok();
}

// Checks a rule and also completes it in place: the name is trimmed, an empty mode becomes "safe",
// a file path is replaced by its resolved form and a webhook may get a new token. Callers must go
// on with the changed rule.
Status Engine::Validate(Rule& r) const {
  r.name = std::string(text::TrimSpace(r.name));
  TRY(security::ValidateLength("name", r.name, 1, 80));
  if (r.mode.empty()) r.mode = "safe";
  if (!agent::ValidMode(r.mode)) return Error("unknown mode");
  const auto& types = TriggerTypes();
  Trigger& t = r.trigger;
  if (std::find(types.begin(), types.end(), t.type) == types.end()) {
    return Error("unknown trigger " + tools::Quote(t.type));
  }
  if (t.type == "file") {
    if (!exec_.ResolvePath) return Error("file triggers unavailable");
    t.path = TRY(exec_.ResolvePath(t.path));
  } else if (t.type == "time") {
    if (!t.at.empty() && !RE2::FullMatch(t.at, AtRE())) return Error("'at' must be HH:MM");
    // Zero stands for "not set" in `every`. With both fields set, Tick goes by `at` and does not
    // reach `every`.
    if (t.at.empty() && t.every == 0) {
      return Error("time trigger needs 'every' seconds or 'at' HH:MM");
    }
    if (t.every != 0 && (t.every < kMinEvery || t.every > kMaxEvery)) {
      return Error("'every' must be between 60 seconds and 30 days");
    }
    for (int d : t.weekdays) {
      if (d < 0 || d > 6) return Error("weekdays are 0-6");
    }
  } else if (t.type == "event") {
    TRY(security::ValidateLength("event", t.event, 1, 80));
  } else if (t.type == "voice") {
    TRY(security::ValidateLength("phrase", t.phrase, 2, 120));
  } else if (t.type == "webhook") {
    // A missing or short token is replaced rather than refused; one of 32 characters or more stays
    // as given.
    if (t.token.size() < 32) t.token = crypto::RandomHex(24);
  }
  TRY(validateCond(r.condition ? &*r.condition : nullptr, 0));
  if (r.actions.empty() || r.actions.size() > 20) return Error("a rule needs 1–20 actions");
  const auto& kinds = ActionTypes();
  for (size_t i = 0; i < r.actions.size(); ++i) {
    const Action& a = r.actions[i];
    const std::string n = std::to_string(i + 1);
    if (std::find(kinds.begin(), kinds.end(), a.type) == kinds.end()) {
      return Error("action " + n + ": unknown type " + tools::Quote(a.type));
    }
    if (a.type == "tool" && a.tool.empty()) return Error("action " + n + ": tool name required");
    if (a.type == "tool" && a.tool == "shell.exec" && a.args.is_object()) {
      auto cmd = a.args.find("command");
      if (cmd != a.args.end() && cmd->is_string()) {
        // The template is checked at saving time, so the user hears of a bad command now and not
        // at the first run.
        if (Status st = CheckShellTemplate(cmd->get<std::string>()); !st) {
          return Error("action " + n + ": " + st.error().message());
        }
      }
    }
    if (a.type == "prompt") TRY(security::ValidateLength("prompt", a.prompt, 1, 8000));
    if (a.type == "notify" && a.title.empty() && a.body.empty()) {
      return Error("action " + n + ": notification needs a title or body");
    }
    if (a.type == "message" && (a.channel.empty() || a.text.empty())) {
      return Error("action " + n + ": message needs channel and text");
    }
  }
  return Ok();
}

// ---- Rules.

Result<Rule> Engine::Save(Rule r) {
  // Done before mu_ is taken, so that the ResolvePath hook does not run under the lock.
  TRY(Validate(r));
  std::lock_guard lock(mu_);
  std::optional<Rule> old;
  if (!r.id.empty()) {
    auto it = rules_.find(r.id);
    if (it == rules_.end()) return Error("rule not found");
    old = it->second;
    // The run history and creation time belong to the engine; whatever the caller sent in these
    // fields is overwritten.
    r.runs = old->runs;
    r.lastRun = old->lastRun;
    r.lastResult = old->lastResult;
    r.created = old->created;
    // An edit keeps the hook's present token, even over one Validate has just made, so that
    // senders already set up go on working.
    if (r.trigger.type == "webhook" && !old->trigger.token.empty()) {
      r.trigger.token = old->trigger.token;
    }
  } else {
    if (rules_.size() >= kMaxRules) return Error("too many rules (200)");
    r.id = memory::NewID("rule", clock_);
    r.created = clock_.UnixMillis();
  }
  const bool was_hook = old && old->trigger.type == "webhook";
  const bool is_hook = r.trigger.type == "webhook";
  // Marks the token for storeLocked to put in the vault. An unchanged token is not written again.
  if (is_hook && (!was_hook || old->trigger.token != r.trigger.token)) unsealed_.insert(r.id);
  rules_[r.id] = r;
  Status st = storeLocked();
  // The token goes only after the list without the hook is stored; if that write fails, the old
  // hook still has its token.
  if (st && was_hook && !is_hook && vault_) st = vault_->Delete(TokenName(r.id));
  if (!st) {
    // Memory stays what the store holds.
    if (old) {
      rules_[r.id] = *old;
    } else {
      rules_.erase(r.id);
    }
    unsealed_.erase(r.id);
    return st.error();
  }
  return r;
}

std::vector<Rule> Engine::List() const {
  std::vector<Rule> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(rules_.size());
    for (const auto& [id, r] : rules_) out.push_back(r);
  }
  // The sort is done on the copies, outside the lock. Rules created in the same millisecond keep
  // the order in which rules_ yields them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Rule& a, const Rule& b) { return a.created < b.created; });
  return out;
}

std::optional<Rule> Engine::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = rules_.find(id);
  if (it == rules_.end()) return std::nullopt;
  return it->second;
}

Status Engine::Delete(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = rules_.find(id);
  if (it == rules_.end()) return Error("rule not found");
  // The copy serves to put the rule back if storing fails, and supplies id and trigger type for
  // the cleaning up after the erase.
  Rule old = it->second;
  rules_.erase(it);
  Status st = storeLocked();
  if (!st) {
    rules_[old.id] = old;
    return st.error();
  }
  unsealed_.erase(old.id);
  files_.erase(old.id);
  lastEv_.erase(old.id);
  // The schedule is written again only if the rule had a date in it.
  if (lastAt_.erase(old.id) > 0) (void)storeScheduleLocked();
  if (old.trigger.type == "webhook" && vault_) TRY(vault_->Delete(TokenName(old.id)));
  return Ok();
}

Result<Rule> Engine::SetEnabled(std::string_view id, bool enabled) {
  std::lock_guard lock(mu_);
  auto it = rules_.find(id);
  if (it == rules_.end()) return Error("rule not found");
  // Kept so that a failed write leaves the rule as it was.
  const bool before = it->second.enabled;
  it->second.enabled = enabled;
  if (Status st = storeLocked(); !st) {
    it->second.enabled = before;
    return st.error();
  }
  return it->second;
}

// ---- The loop.

void Engine::Start() {
  std::lock_guard lock(mu_);
  // A second Start while the loop runs changes nothing.
  if (alive_) return;
  // A loop that ended by itself has left its thread finished but unjoined.
  if (thread_.joinable()) thread_.join();
  // Stop cancels root_, and a cancelled context stays so; jobs after a restart need a fresh one.
  if (!root_ || root_->Done()) root_ = Context::Background().WithCancel();
  Context stop = Context::Background().WithCancel();
  stop_ = stop;
  alive_ = true;
  // Numbers this loop, so that an old one ending late can tell it has been replaced.
  const uint64_t gen = ++gen_;
  thread_ = std::thread([this, stop, gen] {
    while (stop.WaitFor(opts_.tick)) {
      try {
        Tick(clock_.Now());
      } catch (...) {
        break;  // the self-healer sees the loop gone and starts it again
      }
    }
    std::lock_guard l(mu_);
    // Without the number check, a loop detached by Stop could clear the state of its successor.
    // After a plain Stop, stop_ is already empty and nothing is left to do.
    if (gen == gen_ && stop_) {
      stop_.reset();
      alive_ = false;
    }
  });
}

// Ends the loop, cancels the context of running jobs and waits up to stop_wait for them. The
// handles are taken out under mu_ but the join happens outside it, because the loop thread locks
// mu_ as its last step and would otherwise never finish.
void Engine::Stop() {
  std::optional<Context> stop;
  std::optional<Context> root;
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stop = stop_;
    stop_.reset();
    alive_ = false;
    root = root_;
    t = std::move(thread_);
  }
  if (stop) stop->Cancel();
  if (root) root->Cancel();
  if (t.joinable()) {
    // A thread cannot join itself, so a Stop made from the loop lets it run out alone.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  std::unique_lock lock(mu_);
  // busy_ also holds runs started through Run, so these are waited for too. When the time is up,
  // Stop returns even if some still go on.
  idle_.wait_for(lock, opts_.stop_wait, [this] { return busy_.empty(); });
}

bool Engine::Alive() const {
  std::lock_guard lock(mu_);
  return alive_;
}

// Waits for the jobs listed at the moment of the swap; those started later are not included.
void Engine::Drain() {
  std::list<Job> jobs;
  {
    std::lock_guard lock(jobs_mu_);
    jobs.swap(jobs_);
  }
  for (Job& j : jobs) j.thread.join();
}

// Condenses the state of a path into one number that Tick compares with the previous one. `exists`
// must not be null.
uint64_t Engine::fingerprint(const std::string& path, bool* exists) const {
  *exists = false;
  struct stat st {};
  // A missing path counts as 0, so that its appearing or vanishing shows as a change like any
  // other.
  if (::stat(path.c_str(), &st) != 0) return 0;
  *exists = true;
  uint64_t fp = static_cast<uint64_t>(st.st_size) ^ static_cast<uint64_t>(Nanos(st.st_mtim));
  if (!S_ISDIR(st.st_mode)) return fp;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fp;
  uint64_t count = 0;
  // Looks one level deep only. readdir promises no order, and XOR gives the same result whatever
  // the order.
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++count;
    struct stat es {};
    // Takes the time of a link itself, so a dangling link counts as well.
    if (::fstatat(::dirfd(dir), e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0) {
      fp ^= static_cast<uint64_t>(Nanos(es.st_mtim)) + name.size();
    }
  }
  ::closedir(dir);
  return fp ^ count;
}

void Engine::Tick(Clock::TimePoint now) {
  const std::tm tm = Local(now);
  const std::string today = DateText(tm);
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Works on copies from List, so mu_ is free while files are examined and goJob can take it.
  for (Rule& r : List()) {
    if (!r.enabled) continue;
    if (r.trigger.type == "file") {
      bool exists = false;
      const uint64_t fp = fingerprint(r.trigger.path, &exists);
      bool fire = false;
      {
        std::lock_guard lock(mu_);
        auto it = files_.find(r.id);
        // The first look at a rule only records the fingerprint; without this, each file rule
        // would fire once after a restart.
        fire = it != files_.end() && it->second != fp;
        files_[r.id] = fp;
      }
      if (fire) {
        Json p = {{"trigger", "file"}, {"path", r.trigger.path}, {"exists", exists}};
        goJob(std::move(r), std::move(p), false);
      }
      continue;
    }
    if (r.trigger.type != "time") continue;
    const auto& days = r.trigger.weekdays;
    // An empty list means every day; tm_wday counts from 0 for Sunday.
    if (!days.empty() && std::find(days.begin(), days.end(), tm.tm_wday) == days.end()) continue;
    if (!r.trigger.at.empty()) {
      if (!RE2::FullMatch(r.trigger.at, AtRE())) continue;
      std::tm target = tm;
      target.tm_hour = std::stoi(r.trigger.at.substr(0, 2));
      target.tm_min = std::stoi(r.trigger.at.substr(3, 2));
      target.tm_sec = 0;
      // The flag copied from now may be wrong for the target time on a day the clocks change; -1
      // lets mktime work it out.
      target.tm_isdst = -1;
      const std::time_t at = std::mktime(&target);
      // With `at` "07:30" nothing happens at 07:29:59, and the first tick from 07:30:00 on fires.
      // An engine started at 09:00 makes up for the missed time on the same day.
      if (std::chrono::system_clock::to_time_t(now) < at) continue;
      {
        std::lock_guard lock(mu_);
        auto it = lastAt_.find(r.id);
        if (it != lastAt_.end() && it->second == today) continue;
        // Noted before the job starts, so that the next tick does not fire the rule again; goJob
        // takes the date back if the rule was busy.
        lastAt_[r.id] = today;
        // Failing to keep the date only risks a second firing after a restart.
        (void)storeScheduleLocked();
      }
      goJob(std::move(r), Json{{"trigger", "time"}}, false);
      continue;
    }
    // lastRun is set when the actions have ended, so the pause counts from there: `every` 60 and
    // lastRun 1000000 fire from 1060000 on.
    if (r.trigger.every >= 1 && now_ms - r.lastRun >= r.trigger.every * 1000) {
      goJob(std::move(r), Json{{"trigger", "time"}}, false);
    }
  }
}

// Starts the enabled rules for an event, comparing names through LowerText, and returns how many
// were picked, not how many succeeded. Data that is not an object is replaced by an empty one.
int Engine::Emit(std::string_view name, const Json& data) {
  Json payload = data.is_object() ? data : Json::object();
  payload["event"] = std::string(name);
  const std::string want = LowerText(name);
  const auto now = clock_.Now();
  std::vector<Rule> fire;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : rules_) {
      if (!r.enabled || r.trigger.type != "event" || LowerText(r.trigger.event) != want) continue;
      auto it = lastEv_.find(id);
      // Only a firing moves the window, a dropped event does not: of events at 0, 1.5 and 2.1
      // seconds, the first and third fire.
      if (it != lastEv_.end() && now - it->second < kDebounce) continue;
      lastEv_[id] = now;
      fire.push_back(r);
    }
  }
  // Started after the lock is released, since goJob locks mu_ itself.
  for (Rule& r : fire) goJob(std::move(r), payload, false);
  return static_cast<int>(fire.size());
}

// The phrase may stand anywhere in the text: "play music" is found in "Please play music now".
// Unlike Emit, this has no waiting time between firings.
int Engine::OnVoice(std::string_view text) {
  const std::string heard = LowerText(text);
  std::vector<Rule> fire;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : rules_) {
      if (!r.enabled || r.trigger.type != "voice") continue;
      if (heard.find(LowerText(r.trigger.phrase)) != std::string::npos) fire.push_back(r);
    }
  }
  for (Rule& r : fire) goJob(std::move(r), Json{{"text", std::string(text)}}, false);
  return static_cast<int>(fire.size());
}

// Passes record_busy, so a call that meets a running rule is noted in lastResult, the audit log
// and OnRun; the other triggers leave no such trace.
void Engine::FireWebhook(const Rule& r, Json payload) { goJob(r, std::move(payload), true); }

// Runs on the caller's thread, under the caller's context, and also for a disabled rule. The
// destructor has no handle on such a run, so it must have returned before the engine goes.
Result<RunOutcome> Engine::Run(const Context& ctx, std::string_view id, const Json& payload) {
  std::optional<Rule> r = Get(id);
  if (!r) return Error("rule not found");
  return execute(*r, payload, ctx, false);
}

void Engine::goJob(Rule r, Json payload, bool record_busy) {
  Context ctx = Context::Background();
  {
    std::lock_guard lock(mu_);
    // Before the first Start there is no root_, and the job runs under a context that Stop does
    // not cancel.
    if (root_) ctx = *root_;
  }
  std::lock_guard lock(jobs_mu_);
  if (closing_) return;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    // Threads that are finished are collected here, so the list does not grow with each firing.
    // `done` is set as the job's last step, so this join hardly waits.
    if (it->done->load()) {
      it->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, r = std::move(r), payload = std::move(payload), ctx, record_busy, done] {
    RunOutcome out = execute(r, payload, ctx, record_busy);
    if (out.busy) {
      // A daily rule fires again at the next tick once the earlier run ended.
      std::lock_guard l(mu_);
      if (lastAt_.erase(r.id) > 0) (void)storeScheduleLocked();
    }
    done->store(true);
  });
  jobs_.push_back(Job{std::move(t), std::move(done)});
}

RunOutcome Engine::execute(const Rule& r, Json payload, const Context& ctx, bool record_busy) {
  {
    std::unique_lock lock(mu_);
    // Test and entry happen under one lock, so of two triggers arriving together only one gets
    // through.
    if (busy_.contains(r.id)) {
      RunOutcome out{"", Error("rule is already running"), true};
      if (!record_busy) return out;
      auto it = rules_.find(r.id);
      if (it == rules_.end()) return out;
      it->second.lastResult = out.error->message();
      (void)storeLocked();
      Rule copy = it->second;
      // Released before the audit and the callback, so that an OnRun which calls List or Get does
      // not block on mu_.
      lock.unlock();
      if (db_) db_->Audit("automation", r.name, r.trigger.type, "busy");
      if (OnRun) OnRun(copy, out.error->message(), out.error);
      return out;
    }
    busy_[r.id] = true;
  }
  // Frees the rule on every way out from here, exceptions included, and wakes a waiting Stop. It
  // locks mu_, so no lock may still be held when it is destroyed.
  struct Release {
    Engine* e;
    const std::string& id;
    ~Release() {
      std::lock_guard lock(e->mu_);
      e->busy_.erase(id);
      e->idle_.notify_all();
    }
  } release{this, r.id};

  // An exception that left a job's thread function would end the whole program, so it becomes an
  // outcome with an error.
  try {
    if (!payload.is_object()) payload = Json::object();
    const std::tm tm = Local(clock_.Now());
    // Set by the engine over any "time" the trigger sent, so conditions and templates see the real
    // clock.
    payload["time"] = Json{{"hour", tm.tm_hour},
                           {"minute", tm.tm_min},
                           {"weekday", tm.tm_wday},
                           {"date", DateText(tm)},
                           {"iso", ISOText(tm)}};
    // A skipped run is not an error, and leaves runs, lastRun and lastResult as they were.
    if (!Eval(r.condition, payload)) return RunOutcome{"condition not met; skipped", std::nullopt};
    Context run = ctx.WithTimeout(opts_.run_limit);
    RunOutcome out = runActions(r, payload, run);

    Rule updated = r;
    {
      std::lock_guard lock(mu_);
      auto it = rules_.find(r.id);
      // The rule may have been edited or deleted meanwhile. Only the three result fields are
      // written to the present rule, so an edit survives; after a deletion, OnRun gets the copy
      // the run began with.
      if (it != rules_.end()) {
        it->second.runs++;
        it->second.lastRun = clock_.UnixMillis();
        it->second.lastResult = Cut(out.log, kMaxLog);
        (void)storeLocked();
        updated = it->second;
      }
    }
    if (db_) db_->Audit("automation", r.name, r.trigger.type, out.error ? "false" : "true");
    if (OnRun) OnRun(updated, out.log, out.error);
    return out;
  } catch (const std::exception& e) {
    return RunOutcome{std::string("rule crashed: ") + e.what(),
                      Error(std::string("panic: ") + e.what())};
  } catch (...) {
    return RunOutcome{"rule crashed: unknown exception", Error("panic: unknown exception")};
  }
}

// Runs the steps in order and stops at the first error. payload is shared with the caller and
// grows with each step.
RunOutcome Engine::runActions(const Rule& r, Json& payload, const Context& ctx) {
  std::vector<std::string> lines;
  std::optional<Error> failed;
  for (size_t i = 0; i < r.actions.size(); ++i) {
    const Action& a = r.actions[i];
    const std::string n = std::to_string(i + 1);
    Result<std::string> res = std::string();
    if (a.type == "tool") {
      Json args = Json::object();
      std::vector<std::string> values;
      if (a.args.is_object()) {
        for (auto it = a.args.begin(); it != a.args.end(); ++it) {
          if (!it->is_string()) {
            args[it.key()] = *it;
          } else if (a.tool == "shell.exec" && it.key() == "command") {
            // Values from outside never enter the script: they go beside it
            // as the positional parameters its placeholders became.
            Result<ShellScript> script = RenderShell(it->get<std::string>(), payload);
            if (!script) {
              res = script.error();
              break;
            }
            args["command"] = std::move(script->command);
            values = std::move(script->values);
          } else {
            args[it.key()] = Render(it->get<std::string>(), payload);
          }
        }
      }
      // Only the rendered values stand beside a shell command.
      if (a.tool == "shell.exec") args["values"] = std::move(values);
      if (!res) {
        // A template that cannot be filled safely runs nothing.
      } else if (!exec_.Tool) {
        res = Error("tools unavailable");
      } else {
        res = exec_.Tool(ctx, a.tool, args, r.mode);
      }
    } else if (a.type == "prompt") {
      if (!exec_.Prompt) {
        res = Error("brain unavailable");
      } else {
        // The flag comes from the template, as the rendered text no longer shows which parts were
        // filled in.
        res = exec_.Prompt(ctx, Render(a.prompt, payload), r.mode, CarriesOutsideText(a.prompt));
      }
    } else if (a.type == "notify") {
      // Without a Notify hook the step still counts as done and the next one runs.
      if (exec_.Notify) exec_.Notify(Render(a.title, payload), Render(a.body, payload));
      res = std::string("notified");
    } else if (a.type == "message") {
      if (!exec_.Message) {
        res = Error("messaging unavailable");
      } else if (Status st =
                     exec_.Message(ctx, a.channel, Render(a.to, payload), Render(a.text, payload));
                 !st) {
        res = st.error();
      } else {
        res = std::string("sent");
      }
    }
    const std::string output = res ? *res : std::string();
    // Lets later templates use the result: after step 1 both "last" and "step1" hold it, after
    // step 2 "last" moves on. It is the full output, neither cut nor redacted.
    payload["last"] = output;
    payload["step" + n] = output;
    if (!res) {
      lines.push_back(n + ". " + a.type + ": error: " + res.error().message());
      failed = res.error();
      break;
    }
    // Redacted before it is cut, so a cut never leaves half a key behind.
    std::string shown = security::RedactSecrets(output);
    if (shown.size() > kMaxLine) shown = Cut(shown, kMaxLine) + "…";
    lines.push_back(n + ". " + a.type + ": " + shown);
  }
  // The second pass covers the error texts, which were added to the lines as they came.
  return RunOutcome{security::RedactSecrets(text::Join(lines, "\n")), failed};
}

}  // namespace ardun::automation
