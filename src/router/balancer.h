// Load statistics per provider: requests in flight, successes and failures,
// and a 30-second cool-down after three failures in a row. The router reads a
// provider's `Score` to choose among equally placed providers.
//
// Safe to use from any thread: every operation takes the one lock and releases
// it before returning; no provider call runs under it. Nothing is stored on
// disk.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

namespace ardun::router {

// One row of the balancer's snapshot.
struct EPStatus {
  std::string Provider;
  int64_t Inflight = 0;
  int64_t OK = 0;
  int64_t Fail = 0;
  bool CoolingDown = false;
};

// Keys "provider", "inflight", "ok", "fail", "coolingDown", always all five.
void to_json(nlohmann::ordered_json& j, const EPStatus& s);

class Balancer {
 public:
  // Finishes one request begun with Begin; the argument is its success.
  using Done = std::function<void(bool ok)>;

  // Starts enabled with no records. REQUIRES: `clock` outlives the balancer.
  explicit Balancer(const Clock& clock = RealClock());
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  // Switching off also forgets every provider's record.
  void SetEnabled(bool on);
  bool Enabled() const;

  // Counts one request to `provider_id` as in flight (whether or not balancing
  // is on) and returns the callback that finishes it. Call the callback exactly
  // once. REQUIRES: the balancer outlives the callback.
  Done Begin(std::string_view provider_id);

  // Lower is better: 0 without a record, 1e9 while cooling down, else the
  // requests in flight, plus the failure share once 9 or more have finished.
  double Score(std::string_view provider_id) const;

  // One row per provider with a record, in no fixed order.
  std::vector<EPStatus> Snapshot() const;

 private:
  struct Stats {
    int64_t inflight = 0;
    int64_t ok = 0;
    int64_t fail = 0;
    int64_t fail_run = 0;              // failures since the last success or cool-down
    Clock::TimePoint cooling_until{};  // zero, or the end of the current cool-down
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void Finish(const std::string& provider_id, bool ok);

  const Clock& clock_;
  mutable std::mutex mu_;  // guards enabled_ and stats_
  bool enabled_ = true;
  std::unordered_map<std::string, Stats, Hash, std::equal_to<>> stats_;
};

}  // namespace ardun::router
