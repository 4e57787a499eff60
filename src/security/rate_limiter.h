// A token bucket per key. Safe to use from any thread.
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
  // `per_minute` tokens refill each minute, up to `burst` per key.
  RateLimiter(int64_t per_minute, int64_t burst, const Clock& clock = RealClock());

  // Takes a token for `key`; false when its bucket is empty.
  bool Allow(std::string_view key);
  // Nothing, or the "rate_limited" refusal.
  Status Check(std::string_view key);
  // Changes the rate and burst for every key.
  void SetLimits(int64_t per_minute, int64_t burst);

  struct LimitsInfo {
    int64_t per_minute;
    int64_t burst;
    int64_t keys;  // number of keys tracked
  };
  LimitsInfo Limits() const;

 private:
  struct Bucket {
    double tokens;
    Clock::TimePoint last;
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
