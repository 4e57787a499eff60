/*
 * Tests the responder's switch, stamping, cool-downs, handling of throwing rules and loop. Most
 * tests switch it on with a one-hour period, then call OnMessage or Tick on the test's own thread
 * while a fake clock supplies the time, so results don't depend on scheduling. The last test runs
 * the real loop at 30 ms and polls for its effects. The fixture collects what reaches Emit under a
 * mutex, since tick jobs emit from their own threads.
 */
#include "proactive/responder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace ardun::proactive {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

// Polls in real time, not on the fake clock. It returns as soon as the condition holds, so the
// 30-second limit costs time only when a test is about to fail; the last call covers a condition
// met during the final sleep.
bool Eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return done();
}

using MsgFn = std::function<std::optional<Suggestion>(const Context&, std::string_view)>;
using TickFn = std::function<std::optional<Suggestion>(const Context&, Time)>;

// A null `m` or `t` leaves that function empty, and the matching pass then skips the rule.
Rule R(std::string name, MsgFn m, TickFn t, std::chrono::milliseconds cooldown) {
  Rule r;
  r.Name = std::move(name);
  r.OnMessage = std::move(m);
  r.OnTick = std::move(t);
  r.Cooldown = cooldown;
  return r;
}

Suggestion Say(std::string text, std::string action = "") {
  Suggestion s;
  s.text = std::move(text);
  s.action = std::move(action);
  return s;
}

class ResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.Emit = [this](const Suggestion& s) {
      std::lock_guard lock(mu_);
      emitted_.push_back(s);
    };
  }
  std::vector<Suggestion> Emitted() {
    std::lock_guard lock(mu_);
    return emitted_;
  }
  // Switches the responder on without a running loop doing anything soon.
  void On() { r_.Start(hours(1)); }

  FakeClock clock_;
  Responder r_{clock_};
  std::mutex mu_;
  std::vector<Suggestion> emitted_;
};

TEST_F(ResponderTest, OffMeansNothingAndTheResponderStampsItsSuggestions) {
  int asked = 0;
  r_.Register(R(
      "deadline",
      [&](const Context&, std::string_view text) -> std::optional<Suggestion> {
        ++asked;
        if (text.find("deadline") == std::string_view::npos) return std::nullopt;
        // The rule name and the time 42 are made up on purpose: the responder has to overwrite
        // both.
        return Suggestion{"forged", "Sounds like a deadline. Want a reminder?", "", false, 42};
      },
      nullptr, minutes(30)));
  // Start has not been called, so the rule must not even be asked, which the counter confirms.
  EXPECT_TRUE(r_.OnMessage(Context::Background(), "deadline").empty());
  EXPECT_TRUE(r_.Tick(Context::Background(), clock_.Now()).empty());
  EXPECT_EQ(asked, 0);

  On();
  auto got = r_.OnMessage(Context::Background(), "the deadline is near");
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(Emitted().size(), 1u);
  // The empty action must be missing from the JSON, not present as an empty string.
  EXPECT_EQ(
      Json(Emitted()[0]).dump(),
      R"({"rule":"deadline","text":"Sounds like a deadline. Want a reminder?","speak":false,"ts":)" +
          std::to_string(clock_.UnixMillis()) + "}");
  EXPECT_EQ(got[0].rule, "deadline");

  r_.Enabled = [] { return false; };
  EXPECT_TRUE(r_.OnMessage(Context::Background(), "deadline").empty());
}

TEST_F(ResponderTest, MessageCooldownCountsFromTheLastEmittedSuggestion) {
  int asked = 0;
  r_.Register(R(
      "wellbeing",
      [&](const Context&, std::string_view) -> std::optional<Suggestion> {
        ++asked;
        return Say("break?", "remind me");
      },
      nullptr, minutes(30)));
  On();
  struct Step {
    std::chrono::minutes advance;
    size_t emitted;
  } steps[] = {{minutes(0), 1}, {minutes(20), 1}, {minutes(9), 1},
               {minutes(1), 2}, {minutes(29), 2}, {minutes(1), 3}};
  // The messages arrive at minutes 0, 20, 29, 30, 59 and 60, and those at 0, 30 and 60 get
  // through. The dropped ones must not extend the cool-down: if minute 20 restarted it, minute 30
  // would be refused.
  for (const auto& s : steps) {
    clock_.Advance(s.advance);
    (void)r_.OnMessage(Context::Background(), "so tired");
    EXPECT_EQ(Emitted().size(), s.emitted);
  }
  EXPECT_EQ(asked, 6);  // evaluated on every message, dropped ones included
  EXPECT_EQ(Json(Emitted()[0])["action"], "remind me");
}

TEST_F(ResponderTest, CrashingRulesYieldNothing) {
  r_.Register(R(
      "bad",
      [](const Context&, std::string_view) -> std::optional<Suggestion> {
        throw std::runtime_error("boom");
      },
      [](const Context&, Time) -> std::optional<Suggestion> { throw 7; }, minutes(1)));
  On();
  EXPECT_TRUE(r_.OnMessage(Context::Background(), "x").empty());
  EXPECT_TRUE(r_.Tick(Context::Background(), clock_.Now()).empty());
}

// A daily rule that speaks from 07:00 (UTC here) once per date, run for many
// days by a one-minute ticker: it speaks every day at 07:00, never later.
TEST_F(ResponderTest, DailyTickRuleKeepsItsCadenceThroughTheLoop) {
  using namespace std::chrono;
  std::atomic<int> evaluations{0};
  std::mutex seen_mu;
  std::vector<int64_t> fired_minutes;  // minute of day of each suggestion
  // No day since the epoch is -1, so the first 07:00 is not taken for a repeat.
  int64_t last_day = -1;
  r_.Register(R(
      "daily-briefing", nullptr,
      [&](const Context&, Time t) -> std::optional<Suggestion> {
        ++evaluations;
        const auto since = duration_cast<minutes>(t.time_since_epoch()).count();
        // Splits minutes since the epoch into a date and a minute of the day; 07:00 is minute 420.
        const int64_t day = since / 1440, minute = since % 1440;
        std::lock_guard lock(seen_mu);
        if (minute < 7 * 60 || day == last_day) return std::nullopt;
        last_day = day;
        fired_minutes.push_back(minute);
        return Say("Good morning.");
      },
      hours(20)));
  // Start at 06:58 on the first day; tick every simulated minute for 5 days.
  clock_.Set(Time(seconds(1767225600)) + hours(6) + minutes(58));
  On();
  for (int i = 0; i < 5 * 1440; ++i) {
    clock_.Advance(minutes(1));
    // The loop's own pass, driven here on the test's thread, one tick at a time.
    r_.Tick(Context::Background(), clock_.Now());
  }
  std::lock_guard lock(seen_mu);
  EXPECT_THAT(fired_minutes, ::testing::Each(7 * 60));
  // The 7200 ticks end at 06:58 on the sixth date, just before a sixth briefing would be due.
  EXPECT_EQ(fired_minutes.size(), 5u);
}

TEST_F(ResponderTest, LoopTicksAfterOnePeriodRollsBackSilentRulesAndStopWaitsForJobs) {
  std::atomic<int> quiet{0}, slow{0};
  std::atomic<bool> hang{false};
  r_.Register(R(
      "quiet", nullptr,
      [&](const Context&, Time) -> std::optional<Suggestion> {
        ++quiet;
        return std::nullopt;
      },
      hours(20)));
  r_.Register(R(
      "talker", nullptr,
      [&](const Context& ctx, Time) -> std::optional<Suggestion> {
        ++slow;
        while (hang && !ctx.Done()) std::this_thread::sleep_for(milliseconds(5));
        return Say("hello");
      },
      hours(20)));
  r_.Start(milliseconds(30));
  r_.Start(milliseconds(30));  // no second loop
  // The clock is not advanced here, so a 20-hour cool-down would allow one call; reaching three
  // shows that silent answers are rolled back.
  ASSERT_TRUE(Eventually([&] { return quiet.load() >= 3; }));
  // The rule that said something is cooling: the loop asked it once.
  EXPECT_EQ(slow.load(), 1);
  // The counter rises inside the rule, before its suggestion is emitted, so the emission needs a
  // wait of its own.
  ASSERT_TRUE(Eventually([&] { return Emitted().size() == 1; }));
  EXPECT_EQ(Emitted()[0].rule, "talker");
  r_.Stop();

  // Off and on again keeps the cool-downs; a hanging job ends with Stop.
  const int quiet_before = quiet.load();
  r_.Start(milliseconds(30));
  ASSERT_TRUE(Eventually([&] { return quiet.load() > quiet_before; }));
  EXPECT_EQ(slow.load(), 1);
  // Past the 20-hour cool-down that the first suggestion started, so the loop asks the talker a
  // second time.
  clock_.Advance(hours(21));
  hang = true;
  ASSERT_TRUE(Eventually([&] { return slow.load() == 2; }));
  auto start = std::chrono::steady_clock::now();
  // The hanging rule leaves its loop only when its context is done, so finishing in under 5
  // seconds shows that Stop cancelled it and did not sit out its full wait. The rules also capture
  // locals of this test, which end before the fixture's responder does.
  r_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace ardun::proactive
