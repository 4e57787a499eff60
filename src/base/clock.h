// An injectable wall clock, so time-dependent services (rate limits, PIN
// lockouts, reminders, caches) can be tested without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace ardun {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;

  int64_t UnixMillis() const;
  int64_t UnixNanos() const;
};

// The real clock. Safe from any thread.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// Milliseconds since the Unix epoch.
int64_t UnixMillis(Clock::TimePoint t);

// The process-wide real clock, for services constructed without one.
const Clock& RealClock();

// RFC 3339 in the local zone: "2026-01-01T10:00:00.123456789+01:00", the
// fraction without trailing zeros (none when it is zero), "Z" for a zero offset.
std::string FormatLocalTime(Clock::TimePoint t);

// A clock that moves only when told. Safe from any thread.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1767225600)))  // 2026-01-01
      : now_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch())
                    .count()) {}
  TimePoint Now() const override {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::nanoseconds(now_ns_.load())));
  }
  void Set(TimePoint t) {
    now_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  void Advance(std::chrono::nanoseconds d) { now_ns_ += d.count(); }

 private:
  std::atomic<int64_t> now_ns_;
};

}  // namespace ardun
