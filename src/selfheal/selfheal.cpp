/*
 * Runs check-and-heal cycles over registered components and keeps a status row for each. A cycle
 * copies the component under the table lock, runs its functions with that lock released, then
 * locks again to write the row. Sweeps and direct calls go through the same cycle function, so
 * they take turns on the cycle lock.
 */
#include "selfheal/selfheal.h"

#include <exception>
#include <utility>

namespace ardun::selfheal {

void to_json(Json& j, const Status& s) {
  j = Json{{"name", s.Name},
           {"healthy", s.Healthy},
           {"lastError", s.LastError},
           {"heals", s.Heals},
           {"checked", s.Checked}};
}

SelfHealer::SelfHealer(const Clock& clock) : clock_(clock) {}

SelfHealer::~SelfHealer() { Stop(); }

void SelfHealer::Register(Component c) {
  std::lock_guard lock(mu_);
  Status row;
  row.Name = c.Name;
  rows_[c.Name] = row;
  comps_[c.Name] = std::move(c);
}

// Turning exceptions into errors lets a throwing check or heal count as an ordinary failure, so
// the cycle still reaches its row update.
ardun::Status SelfHealer::guarded(const std::function<ardun::Status(const Context&)>& fn,
                                  const Context& ctx) {
  if (!fn) return Ok();
  try {
    return fn(ctx);
  } catch (const std::exception& e) {
    return Error(std::string("panic: ") + e.what());
  } catch (...) {
    return Error("panic: unknown exception");
  }
}

Cycle SelfHealer::Heal(const Context& ctx, std::string_view name) {
  std::lock_guard cycle(healMu_);
  Component comp;
  Status before;
  {
    std::lock_guard lock(mu_);
    auto it = comps_.find(name);
    if (it == comps_.end()) {
      return {Status{}, Error("unknown component " + json::Dump(Json(std::string(name))))};
    }
    comp = it->second;
    before = rows_[comp.Name];
  }
  const Context cycle_ctx = ctx.WithTimeout(kCycleLimit);
  ardun::Status last = guarded(comp.Check, cycle_ctx);
  // This tests the caller's context, not the cycle's: running into the cycle's own time limit is
  // still recorded as a failure.
  if (!last && ctx.Done()) return {before, ctx.Err()};
  bool healed = false;
  for (int attempt = 1; !last && attempt <= kAttempts && !cycle_ctx.Done(); ++attempt) {
    last = guarded(comp.Heal, cycle_ctx);
    if (last) {
      // A heal that reports success counts only once the check passes again.
      last = guarded(comp.Check, cycle_ctx);
      if (last) {
        healed = true;
        break;
      }
    }
    (void)cycle_ctx.WaitFor(PauseUnit * attempt);
  }
  Status copy;
  {
    std::lock_guard lock(mu_);
    // The row is looked up afresh because Register may have reset it while the lock was free.
    Status& row = rows_[comp.Name];
    row.Name = comp.Name;
    row.Checked = clock_.UnixMillis();
    row.Healthy = last.has_value();
    row.LastError = last ? "" : last.error().message();
    if (healed) ++row.Heals;
    copy = row;
  }
  // The cycle lock is still held, so the callback may call Statuses but must not call Heal or
  // HealAll.
  if (healed && OnHeal) OnHeal(copy);
  return {copy, last};
}

std::vector<Status> SelfHealer::HealAll(const Context& ctx) {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    // Names are copied first because Heal takes this lock itself.
    for (const auto& [name, c] : comps_) names.push_back(name);
  }
  std::vector<Status> out;
  for (const auto& name : names) {
    Cycle c = Heal(ctx, name);
    if (!c.Row.Name.empty()) out.push_back(std::move(c.Row));
  }
  return out;
}

std::vector<Status> SelfHealer::Statuses() const {
  std::lock_guard lock(mu_);
  std::vector<Status> out;
  out.reserve(rows_.size());
  for (const auto& [name, row] : rows_) out.push_back(row);
  return out;
}

void SelfHealer::Start(std::chrono::milliseconds period) {
  (void)sweep_.Start(
      period, [this](const Context& ctx) { (void)HealAll(ctx); }, true);
}

void SelfHealer::Stop() { sweep_.Stop(); }

}  // namespace ardun::selfheal
