/*
 * Clock readings are turned into Unix counts or local-zone text. The members read through the
 * virtual Now(), so a substituted clock drives them too.
 */
#include "base/clock.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace ardun {

int64_t UnixMillis(Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t Clock::UnixMillis() const { return ardun::UnixMillis(Now()); }

int64_t Clock::UnixNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
}

const Clock& RealClock() {
  static const SystemClock clock;
  return clock;
}

std::string FormatLocalTime(Clock::TimePoint t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so an instant before 1970 leaves a negative remainder: -1 ns
  // gives secs 0 and frac -1, which becomes secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09" PRId64, frac);
    // frac is nonzero here, so some digit stops the trimming before the dot: 120000000 ends as
    // .12.
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char z[32];
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + z;
}

}  // namespace ardun
