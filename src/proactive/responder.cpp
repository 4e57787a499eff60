/*
 * Runs the registered rules against chat messages and clock ticks and hands their suggestions to
 * Emit. A message goes through OnMessage, called directly or on a thread made by OfferMessage; a
 * tick goes through Tick on the caller's thread or, from the loop, through tickAsync with one
 * thread per rule. Message and tick passes share one cool-down map. The switch begins off, so
 * passes yield nothing until Start.
 */
#include "proactive/responder.h"

#include <utility>

namespace ardun::proactive {

namespace {

// A rule function's answer, a crash counting as none.
template <class Fn, class... A>
std::optional<Suggestion> guarded(const Fn& fn, A&&... args) {
  try {
    return fn(std::forward<A>(args)...);
  } catch (...) {
    return std::nullopt;
  }
}

int64_t unixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

void to_json(Json& j, const Suggestion& s) {
  // Keys are written in this order, and a test compares the dumped string, so reordering them
  // breaks it.
  j = Json{{"rule", s.rule}, {"text", s.text}};
  if (!s.action.empty()) j["action"] = s.action;
  j["speak"] = s.speak;
  j["ts"] = s.ts;
}

Responder::Responder(const Clock& clock) : clock_(clock) {}

Responder::~Responder() {
  Stop();
  // The jobs are swapped out and joined without mu_: a running job still needs that lock to
  // finish, so joining under it would deadlock.
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mu_);
    jobs.swap(threads_);
  }
  // Jobs that outlived Stop's wait still hold `this`: join them.
  for (auto& j : jobs) j.thread.join();
}

void Responder::Register(Rule r) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(r));
}

bool Responder::isOn() {
  {
    std::lock_guard lock(mu_);
    if (!on_) return false;
  }
  // Asked outside mu_, so the callback may use the responder itself; one that throws counts as
  // off.
  if (!Enabled) return true;
  try {
    return Enabled();
  } catch (...) {
    return false;
  }
}

bool Responder::coolingLocked(const Rule& r, Time t) const {
  // Keyed by name: two rules registered under the same name share one cool-down.
  auto it = last_.find(r.Name);
  if (it == last_.end()) return false;
  if (r.CooldownEnd) return t < r.CooldownEnd(it->second);
  // The end itself no longer cools: with 30 minutes, 29 after the last stamp is refused and 30
  // passes.
  return t - it->second < r.Cooldown;
}

void Responder::emit(Suggestion s, const std::string& rule, Time t) {
  s.rule = rule;
  s.ts = unixMillis(t);
  if (!Emit) return;
  try {
    Emit(s);
  } catch (...) {
    // The page sink failing must not end the pass.
  }
}

std::vector<Suggestion> Responder::OnMessage(const Context& ctx, std::string_view text) {
  std::vector<Suggestion> out;
  if (!isOn()) return out;
  const Time t = clock_.Now();
  std::vector<Rule> rules;
  {
    std::lock_guard lock(mu_);
    // Passes work on a copy, so rule functions run without the lock and a concurrent Register
    // cannot disturb the iteration.
    rules = rules_;
  }
  for (const auto& r : rules) {
    if (!r.OnMessage) continue;
    auto s = guarded(r.OnMessage, ctx, text);
    if (!s) continue;
    {
      // Check and stamp share one lock, so of two messages handled at once only one gets a rule's
      // suggestion through.
      std::lock_guard lock(mu_);
      if (coolingLocked(r, t)) continue;
      last_[r.Name] = t;
    }
    emit(*s, r.Name, t);
    out.push_back(std::move(*s));
    // emit stamped its own copy, so the returned suggestion needs the same name and time.
    out.back().rule = r.Name;
    out.back().ts = unixMillis(t);
  }
  return out;
}

void Responder::OfferMessage(std::string text) {
  if (!isOn()) return;
  std::lock_guard lock(mu_);
  reapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Job{std::thread([this, text = std::move(text), done] {
                           (void)OnMessage(Context::Background(), text);
                           done->store(true);
                         }),
                         done});
}

std::vector<Suggestion> Responder::Tick(const Context& ctx, Time t) {
  std::vector<Suggestion> out;
  if (!isOn()) return out;
  std::vector<Rule> rules;
  {
    std::lock_guard lock(mu_);
    rules = rules_;
  }
  for (const auto& r : rules) {
    if (!r.OnTick) continue;
    {
      std::lock_guard lock(mu_);
      if (coolingLocked(r, t)) continue;
    }
    auto s = guarded(r.OnTick, ctx, t);
    if (!s) continue;
    {
      // Only an answer starts the cool-down here; a silent rule is asked again on the next pass.
      std::lock_guard lock(mu_);
      last_[r.Name] = t;
    }
    emit(*s, r.Name, t);
    out.push_back(std::move(*s));
    out.back().rule = r.Name;
    out.back().ts = unixMillis(t);
  }
  return out;
}

void Responder::reapLocked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      // Joining under mu_ is fine because a thread sets done after its last use of that lock.
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void Responder::tickAsync(Time t) {
  if (!isOn()) return;
  std::vector<Rule> rules;
  {
    std::lock_guard lock(mu_);
    rules = rules_;
  }
  for (const auto& r : rules) {
    if (!r.OnTick) continue;
    std::lock_guard lock(mu_);
    // run_ is checked again because Stop may have cleared it since isOn.
    if (!run_ || coolingLocked(r, t)) continue;
    std::optional<Time> before;
    if (auto it = last_.find(r.Name); it != last_.end()) before = it->second;
    last_[r.Name] = t;
    ++jobs_;
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Derived from the run's context, so Stop's Cancel reaches the job too.
    const Context job_ctx = run_->WithTimeout(kJobLimit);
    threads_.push_back(Job{std::thread([this, r, t, before, job_ctx, done] {
                             auto s = guarded(r.OnTick, job_ctx, t);
                             job_ctx.Cancel();
                             if (s) {
                               emit(*s, r.Name, t);
                             } else {
                               // Nothing to say yet: ask again on the next tick.
                               std::lock_guard relock(mu_);
                               auto it = last_.find(r.Name);
                               // Roll back only this job's own stamp; another pass may have
                               // written a newer one meanwhile.
                               if (it != last_.end() && it->second == t) {
                                 if (before) {
                                   it->second = *before;
                                 } else {
                                   last_.erase(it);
                                 }
                               }
                             }
                             {
                               std::lock_guard relock(mu_);
                               --jobs_;
                             }
                             done->store(true);
                           }),
                           done});
  }
}

void Responder::Start(std::chrono::milliseconds period) {
  std::lock_guard life(life_mu_);
  Context run = Context::Background().WithCancel();
  {
    std::lock_guard lock(mu_);
    if (run_) return;
    on_ = true;
    run_ = run;
  }
  (void)loop_.Start(period, [this](const Context&) { tickAsync(clock_.Now()); });
}

void Responder::Stop() {
  std::lock_guard life(life_mu_);
  std::optional<Context> run;
  {
    std::lock_guard lock(mu_);
    on_ = false;
    // With run_ empty, a tick already under way starts no further jobs, so jobs_ can only fall.
    run.swap(run_);
  }
  loop_.Stop();
  if (run) run->Cancel();
  const auto until = std::chrono::steady_clock::now() + kStopWait;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu_);
      // A finished job may not have set done yet; it then stays in threads_ for a later reap or
      // the destructor.
      if (jobs_ == 0) {
        reapLocked();
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ardun::proactive
