/*
 * Turns a written time into a point on the system clock by trying forms from the strictest to the
 * loosest. The ISO readers go first, each with a fresh Scan over the same text, so a failed
 * attempt leaves nothing behind for the next. What they reject is lowercased and matched against
 * two patterns, one for spans such as "in 10 minutes" and one for clock times, which are placed on
 * the day of `ref` or the day after. Local times pass through LocalTime, which leaves daylight
 * saving to the C library.
 */
#include "tools/when.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "base/text.h"
#include "tools/quote.h"

namespace ardun::tools {
namespace {

using std::chrono::system_clock;
using TimePoint = system_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// Broken-down local time of `t` in the process time zone.
std::tm LocalFields(TimePoint t) {
  // Rounds down rather than toward zero, so half a second before 1970 belongs to second -1 and not
  // to 0.
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// The local time with these fields; out-of-range days roll over like a calendar.
TimePoint LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies on that date; a fixed 0
  // would put summer times off by the shift.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

// The same local clock time on the next calendar day.
TimePoint NextDay(TimePoint t) {
  // Goes through calendar fields instead of adding 24 hours, so 09:00 stays 09:00 across a clock
  // change. Day 32 of January rolls over to 1 February.
  std::tm f = LocalFields(t);
  return LocalTime(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday + 1, f.tm_hour, f.tm_min, f.tm_sec);
}

// A cursor over an ISO text; every read either consumes exactly what it wants or fails.
struct Scan {
  std::string_view s;
  size_t i = 0;

  // Moves the cursor and writes `out` just on success. Callers ask for 1, 2 or 4 digits, so the
  // sum cannot overflow.
  bool Digits(size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  }
  // One or two digits.
  bool Hour(int& out) {
    // Looks one character ahead: "9:30" has a colon there and yields 9, "18:00" yields 18.
    if (i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') return Digits(2, out);
    return Digits(1, out);
  }
  // Leaves the cursor alone on a mismatch, so it can also probe for optional parts such as a
  // fraction or a sign.
  bool Lit(char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
  bool End() const { return i == s.size(); }
};

// Whole years inside the clock's range, leaving room for a zone offset or a day's rollover at
// either end.
constexpr int kMinYear = 1680;
constexpr int kMaxYear = 2260;

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

struct Date {
  int y = 0, m = 0, d = 0;
};

bool ReadDate(Scan& sc, Date& d) {
  if (!sc.Digits(4, d.y) || !sc.Lit('-') || !sc.Digits(2, d.m) || !sc.Lit('-') ||
      !sc.Digits(2, d.d))
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Times are held in nanoseconds since 1970, which reach from 1677 to 2262.
  if (d.y < kMinYear || d.y > kMaxYear) return false;
  // Must come before the table lookup below, which a month of 0 or 13 would take out of bounds.
  if (d.m < 1 || d.m > 12 || d.d < 1) return false;
  int max = kDays[d.m - 1] + (d.m == 2 && LeapYear(d.y) ? 1 : 0);
  return d.d <= max;
}

bool ReadClock(Scan& sc, int& h, int& m) {
  return sc.Hour(h) && sc.Lit(':') && sc.Digits(2, m) && h <= 23 && m <= 59;
}

// Date and time with seconds and a zone ("Z" or ±hh:mm), as RFC 3339.
std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  Scan sc{s};
  Date d;
  int h = 0, mi = 0, sec = 0;
  if (!ReadDate(sc, d) || !sc.Lit('T') || !ReadClock(sc, h, mi) || !sc.Lit(':') ||
      !sc.Digits(2, sec) || sec > 59)
    return std::nullopt;
  int64_t frac_ns = 0;
  if (sc.Lit('.')) {
    size_t start = sc.i;
    int64_t scale = 100'000'000;
    while (sc.i < s.size() && s[sc.i] >= '0' && s[sc.i] <= '9') {
      // The first digit counts 100 ms and each further one a tenth of that: ".25" gives
      // 200,000,000 + 50,000,000 ns. After nine digits the scale is 0, so more are accepted but
      // add nothing.
      frac_ns += (s[sc.i] - '0') * scale;
      scale /= 10;
      ++sc.i;
    }
    if (sc.i == start) return std::nullopt;
  }
  int offset_min = 0;
  if (!sc.Lit('Z')) {
    int sign = sc.Lit('+') ? 1 : sc.Lit('-') ? -1 : 0;
    int oh = 0, om = 0;
    if (sign == 0 || !sc.Digits(2, oh) || !sc.Lit(':') || !sc.Digits(2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset_min = sign * (oh * 60 + om);
  }
  if (!sc.End()) return std::nullopt;
  auto days = std::chrono::sys_days(std::chrono::year(d.y) / d.m / d.d);
  // The offset is subtracted to reach UTC: 12:00+02:00 becomes 10:00Z. The process time zone plays
  // no part here.
  return TimePoint(days) + std::chrono::hours(h) + std::chrono::minutes(mi - offset_min) +
         std::chrono::seconds(sec) + std::chrono::duration_cast<TimePoint::duration>(Nanos(frac_ns));
}

// Date, "T" or one blank, and hour:minute in local time.
std::optional<TimePoint> ParseLocalMinutes(std::string_view s, char sep) {
  Scan sc{s};
  Date d;
  int h = 0, mi = 0;
  if (!ReadDate(sc, d) || !sc.Lit(sep) || !ReadClock(sc, h, mi) || !sc.End()) return std::nullopt;
  return LocalTime(d.y, d.m, d.d, h, mi, 0);
}

std::optional<TimePoint> ParseDateOnly(std::string_view s) {
  Scan sc{s};
  Date d;
  if (!ReadDate(sc, d) || !sc.End()) return std::nullopt;
  return LocalTime(d.y, d.m, d.d, 0, 0, 0);
}

const RE2& RelativeForm() {
  static const RE2 re(
      R"((?i)^in\s+(\d+(?:\.\d+)?)\s*(s|sec|secs|seconds?|m|min|mins|minutes?|h|hr|hrs|hours?|d|days?)$)");
  return re;
}

const RE2& ClockForm() {
  // The five capturing groups must keep the order in which ParseWhen receives them. A group that
  // did not take part arrives as an empty string.
  static const RE2 re(
      R"((?i)^(?:(today|tomorrow|tonight)\s+)?(?:at\s+)?(\d{1,2})(?::(\d{2}))?\s*(am|pm)?(?:\s+(today|tomorrow))?$)");
  return re;
}

}  // namespace

ardun::Result<TimePoint> ParseWhen(std::string_view text, TimePoint ref) {
  std::string_view s = text::TrimSpace(text);
  if (s.ends_with('.')) s = text::TrimSpace(s.substr(0, s.size() - 1));
  if (s.empty()) return Error("when is required (e.g. 'in 10 minutes' or 'at 18:00')");

  // ISO times are returned as written, even when they lie before `ref`. They are tried before
  // lowercasing because the readers want a capital "T" and "Z".
  if (auto t = ParseRFC3339(s)) return *t;
  if (auto t = ParseLocalMinutes(s, 'T')) return *t;
  if (auto t = ParseLocalMinutes(s, ' ')) return *t;
  if (auto t = ParseDateOnly(s)) return *t;

  std::string lower = text::AsciiLower(s);
  std::string amount, unit;
  if (RE2::FullMatch(lower, RelativeForm(), &amount, &unit)) {
    // The first letter is enough, as the pattern admits no other units; "m" is what remains. "1.5
    // h" becomes 1.5 * 3600e9 ns, which is 90 minutes.
    double unit_ns = unit[0] == 'd' ? 86400e9 : unit[0] == 'h' ? 3600e9 : unit[0] == 's' ? 1e9 : 60e9;
    double span = std::strtod(amount.c_str(), nullptr) * unit_ns;
    // 2^63 ns no longer fits a duration; neither does a due time past the clock's range.
    constexpr double kMaxSpan = 9223372036854775808.0;
    int64_t ref_ns = std::chrono::duration_cast<Nanos>(ref.time_since_epoch()).count();
    // The range test must run before the cast, since converting a double that does not fit is
    // undefined. The sum is checked by subtraction so that the check itself cannot overflow.
    if (!(span < kMaxSpan) ||
        (ref_ns > 0 && static_cast<int64_t>(span) > std::numeric_limits<int64_t>::max() - ref_ns))
      return Error("that time is too far in the future");
    return ref + std::chrono::duration_cast<TimePoint::duration>(Nanos(static_cast<int64_t>(span)));
  }

  std::string lead, hour, minutes, ampm, trail;
  if (RE2::FullMatch(lower, ClockForm(), &lead, &hour, &minutes, &ampm, &trail)) {
    int h = std::atoi(hour.c_str());
    int m = minutes.empty() ? 0 : std::atoi(minutes.c_str());
    const std::string& day = lead.empty() ? trail : lead;
    // Twelve is the special case of the 12-hour clock: 12pm stays 12 and 12am becomes 0.
    if (ampm == "pm" && h < 12) h += 12;
    if (ampm == "am" && h == 12) h = 0;
    if (day == "tonight" && h < 12) h += 12;
    if (h > 23 || m > 59) return Error("invalid time");

    std::tm f = LocalFields(ref);
    TimePoint candidate = LocalTime(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, h, m, 0);
    // "at 5" in the afternoon most likely means 17:00, not tomorrow morning.
    if (ampm.empty() && minutes.empty() && h < 12 && candidate < ref) {
      // With `ref` at 14:00, "at 5" moves from 05:00 to 17:00. At 18:00 that has passed too, so
      // 05:00 stands and falls to the next day below. Giving minutes or am/pm turns this guess
      // off.
      TimePoint evening = candidate + std::chrono::hours(12);
      if (evening > ref) candidate = evening;
    }
    if (day == "tomorrow") return NextDay(candidate);
    // A time equal to `ref` counts as past and moves to the next day.
    if (candidate > ref) return candidate;
    return NextDay(candidate);
  }

  return Error("I couldn't understand the time " + Quote(lower));
}

}  // namespace ardun::tools
