#include "base/clock.h"

namespace ardun {

int64_t Clock::UnixMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}

int64_t Clock::UnixNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
}

const Clock& RealClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace ardun
