/*
 * Drives the self-healer through its public calls: each test registers components as a name plus a
 * check and a heal callback, runs them with Heal, HealAll or Start, and inspects the rows that
 * come back. The callbacks capture local counters and flags by reference, so the test body can
 * tell how often and in what order they were called. Either callback may be null, and the tests
 * fix what that means for the result.
 */
#include "selfheal/selfheal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace ardun::selfheal {
namespace {

using std::chrono::milliseconds;

TEST(SelfHealer, HealThatFixesTheComponentCountsOnceAndClearsTheError) {
  FakeClock clock;
  SelfHealer h(clock);
  // The check reads this flag and only the heal callback sets it, so a healthy result proves the
  // order check, heal, check again.
  std::atomic<bool> up{false};
  int reported = 0;
  h.OnHeal = [&](const Status& s) {
    ++reported;
    EXPECT_EQ(s.Heals, 1);
  };
  h.Register({"reminders",
              [&](const Context&) -> ardun::Status {
                if (!up) return Error("scheduler stopped");
                return Ok();
              },
              [&](const Context&) -> ardun::Status {
                up = true;
                return Ok();
              }});
  Cycle c = h.Heal(Context::Background(), "reminders");
  // Err is a Status, so has_value() means the cycle succeeded; the failing cases further down read
  // Err.error().
  ASSERT_TRUE(c.Err.has_value());
  EXPECT_TRUE(c.Row.Healthy);
  EXPECT_EQ(c.Row.Heals, 1);
  EXPECT_EQ(c.Row.LastError, "");
  EXPECT_EQ(c.Row.Checked, clock.UnixMillis());
  EXPECT_EQ(reported, 1);
  // Comparing the dumped text, not the parsed object, also pins the key order and the compact
  // form.
  EXPECT_EQ(Json(c.Row).dump(),
            R"({"name":"reminders","healthy":true,"lastError":"","heals":1,"checked":)" +
                std::to_string(clock.UnixMillis()) + "}");
}

TEST(SelfHealer, BrokenComponentIsTriedThreeTimesWithGrowingPauses) {
  SelfHealer h;
  int heals = 0;
  h.Register({"connectors", [](const Context&) -> ardun::Status { return Error("down"); },
              [&](const Context&) -> ardun::Status {
                ++heals;
                return Error("cannot heal " + std::to_string(heals));
              }});
  auto start = std::chrono::steady_clock::now();
  Cycle c = h.Heal(Context::Background(), "connectors");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(heals, 3);
  // Only a lower bound is tested, since a sleeping thread may wake late but not early.
  EXPECT_GE(took, milliseconds(1200));  // 200 + 400 + 600
  ASSERT_FALSE(c.Err.has_value());
  // The heal callback's last error is reported, not the check's "down".
  EXPECT_EQ(c.Err.error().message(), "cannot heal 3");
  EXPECT_FALSE(c.Row.Healthy);
  EXPECT_EQ(c.Row.LastError, "cannot heal 3");
  EXPECT_EQ(c.Row.Heals, 0);
}

TEST(SelfHealer, CrashesAreCaughtAndComponentsWithoutHealAreRechecked) {
  SelfHealer h;
  // Keeps the pauses between attempts to a few milliseconds; the default unit costs 1.2 s for a
  // component that stays broken.
  h.PauseUnit = milliseconds(1);
  h.Register({"thrower", [](const Context&) -> ardun::Status { throw std::runtime_error("boom"); },
              nullptr});
  int checks = 0;
  h.Register({"database",
              [&](const Context&) -> ardun::Status {
                // Recovers by itself on the third look.
                if (++checks < 3) return Error("database is locked");
                return Ok();
              },
              nullptr});
  h.Register({"absent", nullptr, nullptr});

  // Registered as thrower, database, absent, but the rows come back sorted by name.
  std::vector<Status> rows = h.HealAll(Context::Background());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Name, "absent");
  EXPECT_TRUE(rows[0].Healthy);
  EXPECT_EQ(rows[1].Name, "database");
  EXPECT_TRUE(rows[1].Healthy);
  // A recovery seen on a later check counts as a heal even though no heal callback exists.
  EXPECT_EQ(rows[1].Heals, 1);
  EXPECT_EQ(rows[2].Name, "thrower");
  EXPECT_FALSE(rows[2].Healthy);
  EXPECT_EQ(rows[2].LastError, "panic: boom");
}

TEST(SelfHealer, OrderUnknownNamesAndCancelledCallers) {
  SelfHealer h;
  h.Register({"zeta", nullptr, nullptr});
  h.Register({"alpha", [](const Context&) -> ardun::Status { return Error("bad"); }, nullptr});
  auto rows = h.Statuses();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "alpha");
  EXPECT_EQ(rows[1].Name, "zeta");

  Cycle unknown = h.Heal(Context::Background(), "nope");
  ASSERT_FALSE(unknown.Err.has_value());
  EXPECT_EQ(unknown.Err.error().message(), "unknown component \"nope\"");
  EXPECT_EQ(unknown.Row.Name, "");

  Context done = Context::Background().WithCancel();
  done.Cancel();
  // alpha's check would report "bad", so a row still healthy with Checked at 0 shows that the
  // cancelled context kept the check from running.
  Cycle cut = h.Heal(done, "alpha");
  ASSERT_FALSE(cut.Err.has_value());
  EXPECT_TRUE(IsCanceled(cut.Err.error()));
  EXPECT_TRUE(cut.Row.Healthy);  // untouched
  EXPECT_EQ(cut.Row.Checked, 0);
  EXPECT_EQ(h.Statuses()[0].Checked, 0);
}

TEST(SelfHealer, SweepRunsAtStartAndStopEndsABlockedCycle) {
  SelfHealer h;
  std::atomic<int> checks{0};
  h.Register({"stuck",
              [&](const Context& ctx) -> ardun::Status {
                ++checks;
                (void)ctx.WaitFor(std::chrono::seconds(30));
                return ctx.Err();
              },
              nullptr});
  // With an hour between sweeps, only the sweep at start can call the check while the test runs.
  h.Start(std::chrono::hours(1));
  h.Start(std::chrono::hours(1));  // no second loop
  while (checks == 0) std::this_thread::sleep_for(milliseconds(2));
  auto start = std::chrono::steady_clock::now();
  h.Stop();
  // The check waits up to 30 s, so finishing below 15 s means Stop cancelled its context.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace ardun::selfheal
