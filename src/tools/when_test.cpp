/*
 * Checks ParseWhen against tables of phrases with their expected instants or error texts, measured
 * from a fixed reference time instead of the real clock. The fixture pins the process time zone
 * before each test and restores it afterwards, because the expected values built with mktime
 * depend on it. A test that needs another zone must switch before it builds any reference or
 * expected time.
 */
#include "tools/when.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace ardun::tools {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// Runs each test in a fixed zone and puts the process zone back afterwards.
class WhenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied at once, because a later setenv or unsetenv may invalidate the string that getenv
    // returned. An empty optional records that TZ was not set, which differs from being set to an
    // empty value.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    Zone("UTC");
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library reread TZ now; changing the variable alone need not affect later
    // conversions.
    tzset();
  }
  // The local time of these fields in the current zone.
  static system_clock::time_point At(int y, int mo, int d, int h, int mi, int s = 0) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // -1 lets mktime work out whether daylight saving applies on that date. With 0, a summer time
    // in Berlin would come out an hour off.
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm));
  }

  std::optional<std::string> saved_;
};

TEST_F(WhenTest, ExpressionsRelativeToTwoInTheAfternoon) {
  const auto ref = At(2026, 3, 10, 14, 0);  // a Tuesday
  struct Case {
    const char* text;
    system_clock::time_point want;
  };
  // From 14:00, "at 5" skips the hour that passed this morning and means 17:00, while "9:30" stays
  // a morning time and rolls to the next day. "12pm" is already past too, so noon tomorrow is
  // expected. Full dates do not roll and may lie in the past.
  const Case cases[] = {
      {"in 10 minutes", At(2026, 3, 10, 14, 10)},
      {"In 1.5 Hours.", At(2026, 3, 10, 15, 30)},
      {"in 0 seconds", ref},
      {"in 2d", At(2026, 3, 12, 14, 0)},
      {"in 90 secs", At(2026, 3, 10, 14, 1, 30)},
      {"in 5m", At(2026, 3, 10, 14, 5)},
      {"at 5", At(2026, 3, 10, 17, 0)},
      {"5pm", At(2026, 3, 10, 17, 0)},
      {"at 5am", At(2026, 3, 11, 5, 0)},
      {"9:30", At(2026, 3, 11, 9, 30)},
      {"17", At(2026, 3, 10, 17, 0)},
      {"tonight at 9", At(2026, 3, 10, 21, 0)},
      {"tomorrow 9am", At(2026, 3, 11, 9, 0)},
      {"tomorrow at 9", At(2026, 3, 11, 21, 0)},
      {"9am tomorrow", At(2026, 3, 11, 9, 0)},
      {"today at 18:30", At(2026, 3, 10, 18, 30)},
      {"12am", At(2026, 3, 11, 0, 0)},
      {"12pm", At(2026, 3, 11, 12, 0)},
      {"  AT 6PM  ", At(2026, 3, 10, 18, 0)},
      {"2020-01-02", At(2020, 1, 2, 0, 0)},
      {"2026-03-10T9:05", At(2026, 3, 10, 9, 5)},
      {"2026-03-10 19:45", At(2026, 3, 10, 19, 45)},
      {"2026-03-10T10:00:00Z", At(2026, 3, 10, 10, 0)},
      {"2026-03-10T10:00:00.5+02:00", At(2026, 3, 10, 8, 0) + 500ms},
      {"2024-02-29", At(2024, 2, 29, 0, 0)},
  };
  for (const auto& c : cases) {
    auto got = ParseWhen(c.text, ref);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST_F(WhenTest, BareHourThatHasPassedTwiceMovesToTomorrowMorning) {
  // Both readings of 5, 05:00 and 17:00, lie before 18:00, so the next one is 05:00 the following
  // day.
  auto got = ParseWhen("at 5", At(2026, 3, 10, 18, 0));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, At(2026, 3, 11, 5, 0));
}

TEST_F(WhenTest, Errors) {
  const auto ref = At(2026, 3, 10, 14, 0);
  struct Case {
    const char* text;
    const char* want;
  };
  // A bare clock time out of range is an "invalid time", but an impossible date, or 24:00 after a
  // date, counts as not understood. That message echoes the input trimmed, lower-cased and with
  // its quotes escaped.
  const Case cases[] = {
      {"", "when is required (e.g. 'in 10 minutes' or 'at 18:00')"},
      {" . ", "when is required (e.g. 'in 10 minutes' or 'at 18:00')"},
      {"at 25", "invalid time"},
      {"7:75", "invalid time"},
      {"24pm", "invalid time"},
      {"in 2 weeks", "I couldn't understand the time \"in 2 weeks\""},
      {"7:5", "I couldn't understand the time \"7:5\""},
      {"2026-03-10T10:00:00", "I couldn't understand the time \"2026-03-10t10:00:00\""},
      {"2026-04-31", "I couldn't understand the time \"2026-04-31\""},
      {"2025-02-29", "I couldn't understand the time \"2025-02-29\""},
      {"2026-13-01", "I couldn't understand the time \"2026-13-01\""},
      {"2026-03-10 24:00", "I couldn't understand the time \"2026-03-10 24:00\""},
      {"Next \"Friday\"\n", "I couldn't understand the time \"next \\\"friday\\\"\""},
      {"in 300 years", "I couldn't understand the time \"in 300 years\""},
      {"in 110000 days", "that time is too far in the future"},
      {"in 99999999999999999999999 s", "that time is too far in the future"},
  };
  for (const auto& c : cases) {
    auto got = ParseWhen(c.text, ref);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

TEST_F(WhenTest, ClockTimesFollowTheLocalZoneAcrossDaylightSaving) {
  Zone("Europe/Berlin");
  // The evening before clocks go forward (2026-03-29 02:00 → 03:00).
  const auto ref = At(2026, 3, 28, 20, 0);
  auto got = ParseWhen("tomorrow 9am", ref);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, At(2026, 3, 29, 9, 0));
  EXPECT_EQ(*got - ref, 12h);  // 13 wall-clock hours, one of them skipped
  // The offset fixes the instant whatever the zone: 12:00+02:00 is 10:00 UTC, which is noon in
  // Berlin once summer time has begun.
  auto iso = ParseWhen("2026-03-29T12:00:00+02:00", ref);
  ASSERT_TRUE(iso);
  EXPECT_EQ(*iso, At(2026, 3, 29, 12, 0));
}

}  // namespace
}  // namespace ardun::tools
