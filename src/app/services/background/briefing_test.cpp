/*
 * Checks the briefing's wording, its once-per-date gate and the end of its cool-down against exact
 * strings and times. The fixture pins the zone to UTC, so the hours given to At are also the local
 * hours the code sees. The text functions are called directly with literal data, while briefingAt
 * runs on lambdas over local variables that play the setting, the stored date and the data
 * sources.
 */
#include "app/services/background/briefing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace ardun::app {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Runs the test in a fixed zone and puts the old one back.
class BriefingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into old_ before setenv, which may invalidate the pointer getenv
    // returned. had_ tells an unset variable from an empty one, so TearDown can restore either.
    const char* tz = getenv("TZ");
    if (tz) old_ = tz;
    had_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library read the changed TZ; localtime_r is not required to do that by itself.
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // 2026-03-03 (a Tuesday) at hh:mm UTC.
  static Clock::TimePoint At(int hh, int mm = 0) {
    // Hours past 23 run on into later days, so At(24 + 7) is 07:00 on 4 March.
    return Clock::TimePoint(seconds(1772496000)) + hours(hh) + minutes(mm);
  }
  static int64_t Ms(Clock::TimePoint t) {
    return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
  }

  std::string old_;
  bool had_ = false;
};

TEST_F(BriefingTest, GreetingAndDurations) {
  EXPECT_EQ(greeting(At(11, 59)), "Good morning");
  EXPECT_EQ(greeting(At(12)), "Good afternoon");
  EXPECT_EQ(greeting(At(18)), "Good evening");
  // The durations sit on both sides of the rounding edge: 59 min 20 s rounds down, while 59 min 40
  // s rounds up to 60 minutes and switches to the hour form.
  struct Case {
    milliseconds d;
    std::string want;
  } cases[] = {{minutes(59) + seconds(20), "in 59m"},
               {minutes(59) + seconds(40), "in 1h00m"},
               {hours(2) + minutes(5), "in 2h05m"},
               {seconds(29), "in 0m"},
               {seconds(30), "in 1m"}};
  for (const auto& c : cases) EXPECT_EQ(briefingIn(c.d), c.want) << c.d.count();
}

TEST_F(BriefingTest, TextWithRemindersWorkBackupAndDisk) {
  const auto t = At(9, 30);
  std::vector<tools::Reminder> rems;
  rems.push_back({"r0", "call mum", Ms(t - minutes(10)), false});
  rems.push_back({"rf", "fired one", Ms(t + minutes(5)), true});
  // The overdue reminder takes the first of five places and the fired one takes none, so tasks 1
  // to 4 fill the rest and task 5 must not show.
  for (int i = 1; i <= 5; ++i) {
    rems.push_back({"r" + std::to_string(i), "task " + std::to_string(i),
                    Ms(t + hours(i) + minutes(5)), false});
  }
  // Four titles are empty or placeholders. Of the other four, the first three are named and
  // "Fourth" is dropped.
  std::vector<brain::Conversation> convs = {{"c1", "New chat", 0, 0}, {"c2", "Tax return", 0, 0},
                                            {"c3", "", 0, 0},         {"c4", "Quick chat", 0, 0},
                                            {"c5", "Untitled", 0, 0}, {"c6", "Garden", 0, 0},
                                            {"c7", "Trip", 0, 0},     {"c8", "Fourth", 0, 0}};
  const uint64_t gb = 1073741824;
  // The last backup is one millisecond past two days, and 0.9 GB of 10 is just under a tenth, so
  // both warnings appear. The padded name checks the trimming.
  std::string text =
      buildBriefing(t, "  Ziz ", rems, convs, "/backups", Ms(t) - 172800001, gb * 9 / 10, gb * 10);
  EXPECT_EQ(text,
            "Good morning, Ziz.\n"
            "Reminders:\n"
            "- call mum — overdue since Tue 3 Mar, 09:20\n"
            "- task 1 — in 1h05m\n"
            "- task 2 — in 2h05m\n"
            "- task 3 — in 3h05m\n"
            "- task 4 — in 4h05m\n"
            "Working on: Tax return, Garden, Trip.\n"
            "Last backup was 2 days ago.\n"
            "Only 0.9 GB free.");
}

TEST_F(BriefingTest, EdgesOfTheOptionalLines) {
  const auto t = At(19);
  // An hour beyond the 24-hour window, so every case gets the line saying there are no reminders.
  std::vector<tools::Reminder> far = {{"r", "later", Ms(t + hours(25)), false}};
  const uint64_t gb = 1073741824;
  // Without a folder the backup line stays out even when no backup was ever made. Exactly two days
  // since the last one, exactly a tenth free, and a total of 0 must each add nothing.
  struct Case {
    std::string folder;
    int64_t last;
    uint64_t free, total;
    std::string want;
  } cases[] = {
      {"", 0, gb, gb * 10, "Good evening.\nNo reminders in the next 24 hours."},
      {"/b", 0, gb, gb * 10,
       "Good evening.\nNo reminders in the next 24 hours.\nYou haven't made a backup yet."},
      {"/b", Ms(t) - 172800000, gb, gb * 10, "Good evening.\nNo reminders in the next 24 hours."},
      {"", 0, 0, 0, "Good evening.\nNo reminders in the next 24 hours."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildBriefing(t, "", far, {}, c.folder, c.last, c.free, c.total), c.want);
  }
}

TEST_F(BriefingTest, OncePerLocalDateFromSeven) {
  bool on = true;
  std::optional<std::string> stored;
  bool store_fails = false;
  int gathered = 0;
  BriefingSources src;
  src.enabled = [&] { return on; };
  src.userName = [] { return std::string("Ziz"); };
  src.lastBackup = [] { return int64_t{0}; };
  src.backupFolder = [] { return std::string(); };
  src.lastDate = [&]() -> Result<std::string> {
    if (!stored) return Error::NotFound();
    return *stored;
  };
  src.storeDate = [&](const std::string& d) -> Status {
    if (store_fails) return Error("disk full");
    stored = d;
    return Ok();
  };
  // Counts the attempts to gather and then fails, which shows both when gathering starts and that
  // a briefing survives the loss of a source.
  src.reminders = [&](const Context&) -> Result<std::vector<tools::Reminder>> {
    ++gathered;
    return Error("db closed");
  };
  src.conversations = [](const Context&) -> Result<std::vector<brain::Conversation>> {
    return std::vector<brain::Conversation>{};
  };
  src.disk = [] { return std::optional<std::pair<uint64_t, uint64_t>>(); };

  EXPECT_FALSE(briefingAt(Context::Background(), At(6, 59), src).has_value());
  // The hour is right but the date cannot be stored, so there is no briefing. The count still
  // being 0 proves that storing comes before gathering.
  store_fails = true;
  EXPECT_FALSE(briefingAt(Context::Background(), At(7), src).has_value());
  EXPECT_EQ(gathered, 0);
  store_fails = false;
  // The failed attempt left no date behind, so the same minute can succeed now.
  auto s = briefingAt(Context::Background(), At(7), src);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->rule, "daily-briefing");
  EXPECT_EQ(s->text, "Good morning, Ziz.\nNo reminders in the next 24 hours.");
  EXPECT_FALSE(s->speak);
  EXPECT_EQ(*stored, "2026-03-03");
  // Sixteen hours later the date is still the same and the briefing is refused; at 07:00 the next
  // day it is given again.
  EXPECT_FALSE(briefingAt(Context::Background(), At(23), src).has_value());
  EXPECT_TRUE(briefingAt(Context::Background(), At(24 + 7), src).has_value());
  on = false;
  // A new date at 08:00 passes the other checks, so only the setting can refuse here.
  EXPECT_FALSE(briefingAt(Context::Background(), At(48 + 8), src).has_value());
}

// The cool-down never reaches past 07:00 of the next day, so the briefing
// comes every morning however late the first one was.
TEST_F(BriefingTest, CooldownEndsByTheNextMorning) {
  // A start at 11:00 is the turning point, as 20 hours later is exactly 07:00. Earlier starts end
  // by the hours, later ones by the cap: 23:10 would otherwise last until 19:10.
  struct Case {
    Clock::TimePoint last, want;
  } cases[] = {
      {At(7), At(24 + 3)},  // 20 hours
      {At(10, 30), At(24 + 6, 30)},
      {At(12), At(24 + 7)},  // capped at the next 07:00
      {At(23, 10), At(24 + 7)},
  };
  for (const auto& c : cases) EXPECT_EQ(briefingCooldownEnd(c.last), c.want);
}

}  // namespace
}  // namespace ardun::app
