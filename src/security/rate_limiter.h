// A token bucket per key, for slowing down paid or abusable calls. A new key
// starts with a full bucket, so its first `burst` calls pass at once and later
// ones at the rate. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"

namespace ardun::security {

class RateLimiter {
 public:
  // `per_minute` tokens refill each minute, up to `burst` per key (the same
  // defaults as SetLimits apply). `clock` must outlive the limiter.
  RateLimiter(int64_t per_minute, int64_t burst, const Clock& clock = RealClock());

  // Takes a token for `key`; false (and nothing taken) when it holds less than
  // one. Past 10,000 tracked keys, a new key first makes every key start over.
  bool Allow(std::string_view key);
  // Nothing, or the "rate_limited" refusal.
  Status Check(std::string_view key);
  // Changes the rate and burst for every key. A count of 0 or less means 60; a
  // burst of 0 or less means the count. Buckets keep their tokens, capped at
  // the new burst on their next refill.
  void SetLimits(int64_t per_minute, int64_t burst);

  struct LimitsInfo {
    int64_t per_minute;
    int64_t burst;
    int64_t keys;  // number of keys tracked
  };
  LimitsInfo Limits() const;

 private:
  struct Bucket {
    double tokens;          // may be fractional
    Clock::TimePoint last;  // time of the last refill
  };
  const Clock& clock_;
  mutable std::mutex mu_;  // guards everything below
  int64_t per_minute_;
  int64_t burst_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// The factory the rest of the program calls.
inline RateLimiter NewRateLimiter(int64_t per_minute, int64_t burst) {
  return RateLimiter(per_minute, burst);
}

}  // namespace ardun::security
