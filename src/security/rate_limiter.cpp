#include "security/rate_limiter.h"

#include <algorithm>

#include "security/errors.h"

namespace ardun::security {
namespace {

// A map this large is most likely fed by keys an attacker chooses; forgetting
// every bucket is cheaper than letting it grow without bound.
constexpr size_t kMaxKeys = 10000;

}  // namespace

RateLimiter::RateLimiter(int64_t per_minute, int64_t burst, const Clock& clock)
    : clock_(clock), per_minute_(60), burst_(60) {
  SetLimits(per_minute, burst);
}

bool RateLimiter::Allow(std::string_view key) {
  std::lock_guard lock(mu_);
  const Clock::TimePoint now = clock_.Now();
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) {
    if (buckets_.size() > kMaxKeys) buckets_.clear();
    it = buckets_.emplace(std::string(key), Bucket{static_cast<double>(burst_), now}).first;
  }
  Bucket& b = it->second;
  // A clock that stepped backwards refills nothing rather than draining the bucket.
  const double seconds = std::max(0.0, std::chrono::duration<double>(now - b.last).count());
  b.tokens = std::min(static_cast<double>(burst_),
                      b.tokens + seconds * static_cast<double>(per_minute_) / 60.0);
  b.last = now;
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

Status RateLimiter::Check(std::string_view key) {
  if (Allow(key)) return Ok();
  return NewError("rate_limited", "too many requests, slow down a little");
}

void RateLimiter::SetLimits(int64_t per_minute, int64_t burst) {
  std::lock_guard lock(mu_);
  per_minute_ = per_minute > 0 ? per_minute : 60;
  burst_ = burst > 0 ? burst : per_minute_;
}

RateLimiter::LimitsInfo RateLimiter::Limits() const {
  std::lock_guard lock(mu_);
  return {per_minute_, burst_, static_cast<int64_t>(buckets_.size())};
}

}  // namespace ardun::security
