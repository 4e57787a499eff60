/*
 * Keeps a record per provider and turns it into a score. Begin counts a request and hands back a
 * callback that leads to Finish, which books the outcome and may start a cool-down; Score and
 * Snapshot read the same records under the same mutex.
 */
#include "router/balancer.h"

#include <algorithm>
#include <chrono>

#include "base/json.h"

namespace ardun::router {

namespace {
constexpr int kFailuresBeforeCoolDown = 3;
constexpr auto kCoolDown = std::chrono::seconds(30);
// Far above any realistic number of requests in flight, so a cooling provider ranks behind the
// others yet still has a comparable score.
constexpr double kCoolingScore = 1e9;
// Below this many finished requests the failure share says too little.
constexpr int64_t kMinFinished = 9;
}  // namespace

void to_json(Json& j, const EPStatus& s) {
  j = Json::object();
  j["provider"] = s.Provider;
  j["inflight"] = s.Inflight;
  j["ok"] = s.OK;
  j["fail"] = s.Fail;
  j["coolingDown"] = s.CoolingDown;
}

Balancer::Balancer(const Clock& clock) : clock_(clock) {}

void Balancer::SetEnabled(bool on) {
  std::lock_guard lock(mu_);
  enabled_ = on;
  if (!on) stats_.clear();
}

bool Balancer::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

Balancer::Done Balancer::Begin(std::string_view provider_id) {
  std::string id(provider_id);
  {
    std::lock_guard lock(mu_);
    auto it = stats_.find(id);
    if (it == stats_.end()) it = stats_.emplace(id, Stats{}).first;
    ++it->second.inflight;
  }
  // The callback owns its copy of the id, as the caller's view may be gone by then. It takes the
  // lock itself in Finish, so it must not be called with mu_ held.
  return [this, id = std::move(id)](bool ok) { Finish(id, ok); };
}

void Balancer::Finish(const std::string& provider_id, bool ok) {
  std::lock_guard lock(mu_);
  // The record may have been discarded (balancing switched off) meanwhile.
  Stats& s = stats_[provider_id];
  s.inflight = std::max<int64_t>(0, s.inflight - 1);
  if (ok) {
    ++s.ok;
    s.fail_run = 0;
    s.cooling_until = {};
    return;
  }
  ++s.fail;
  if (++s.fail_run >= kFailuresBeforeCoolDown) {
    s.cooling_until = clock_.Now() + kCoolDown;
    // Failures that arrive during a cool-down start a new run: three more at 10 seconds move the
    // end from 30 to 40 seconds.
    s.fail_run = 0;
  }
}

double Balancer::Score(std::string_view provider_id) const {
  std::lock_guard lock(mu_);
  auto it = stats_.find(provider_id);
  if (it == stats_.end()) return 0;
  const Stats& s = it->second;
  if (clock_.Now() < s.cooling_until) return kCoolingScore;
  const int64_t finished = s.ok + s.fail;
  if (finished < kMinFinished) return static_cast<double>(s.inflight);
  // The share is at most 1, so it weighs no more than one request in flight: 2 in flight with 4
  // failures of 9 score about 2.44.
  return static_cast<double>(s.inflight) +
         static_cast<double>(s.fail) / static_cast<double>(finished);
}

std::vector<EPStatus> Balancer::Snapshot() const {
  std::lock_guard lock(mu_);
  // One reading of the clock serves all rows, so they are judged at the same instant.
  const auto now = clock_.Now();
  std::vector<EPStatus> rows;
  rows.reserve(stats_.size());
  for (const auto& [id, s] : stats_) {
    rows.push_back({id, s.inflight, s.ok, s.fail, now < s.cooling_until});
  }
  return rows;
}

}  // namespace ardun::router
