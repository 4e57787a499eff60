/*
 * Drives the focus timer with a fake clock and checks its states, its refusals and the exact order
 * of what it sends out. All three hooks write into one log, so the order of audit rows, events and
 * notifications can be compared as a single list. Time moves only when a test advances the clock
 * or passes a later time to TickAt, which keeps the millisecond edges exact. The last test alone
 * runs the real loop on a thread.
 */
#include "app/services/background/focus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ardun::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;

class FocusTest : public ::testing::Test {
 protected:
  FocusTest()
      : focus_(clock_,
               FocusSession::Hooks{[this](std::string_view name, const Json& p) {
                                     log_.push_back(std::string(name) + " " + p.dump());
                                   },
                                   [this](std::string_view detail, std::string_view outcome) {
                                     log_.push_back("audit " + std::string(detail) + " " +
                                                    std::string(outcome));
                                   },
                                   [this](const std::string& title, const std::string& body) {
                                     // Muted takes the session's lock, so this hook would block if
                                     // notify were ever called with the lock held. The suffix
                                     // would also reveal a notice sent while still muted.
                                     log_.push_back("notify " + title + ": " + body +
                                                    (focus_.Muted() ? " (muted)" : ""));
                                   }}) {}

  int64_t Ms() const { return clock_.UnixMillis(); }

  // Declared before focus_ so that the clock and the log are built first and destroyed last;
  // focus_ keeps a reference to the clock, and its hooks write to the log.
  FakeClock clock_;
  std::vector<std::string> log_;
  FocusSession focus_;
};

TEST_F(FocusTest, StartChecksLengthLabelAndOneSessionAtATime) {
  struct Case {
    int64_t minutes;
    std::string want;
  } refused[] = {{181, "focus: length must be between 1 and 180 minutes"},
                 {-1, "focus: length must be between 1 and 180 minutes"}};
  for (const auto& c : refused) {
    auto r = focus_.Start(c.minutes, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // One character over the limit of 120.
  EXPECT_FALSE(focus_.Start(1, std::string(121, 'a')).has_value());
  // A refused start must leave no audit row and no event.
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(Json(focus_.State()).dump(),
            R"({"status":"idle","mode":"","remaining":0,"total":0,"completed":0})");

  // Zero minutes become 25, which is 1500 seconds. The blank label is trimmed to nothing, so its
  // key is missing from the JSON.
  auto r = focus_.Start(0, "   ");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Json(*r).dump(),
            R"({"status":"running","mode":"focus","remaining":1500,"total":1500,"endsAt":)" +
                std::to_string(Ms() + 1500000) + R"(,"completed":0})");
  EXPECT_EQ(log_[0], "audit start 25 minute session");
  EXPECT_TRUE(focus_.Muted());
  EXPECT_EQ(focus_.Start(180, "x").error().message(), "focus: a session is already active");
  (void)focus_.Stop();
  // The longest allowed length is accepted once the earlier session has been stopped.
  EXPECT_TRUE(focus_.Start(180, "x").has_value());
}

TEST_F(FocusTest, PauseKeepsTheFractionAndResumeEndsThatLongAfter) {
  ASSERT_TRUE(focus_.Start(2, "essay").has_value());
  EXPECT_EQ(focus_.Resume().error().message(), "focus: no paused session");
  clock_.Advance(seconds(120) - milliseconds(90700));  // 90.7 s left
  auto p = focus_.Pause();
  ASSERT_TRUE(p.has_value());
  // The page sees 90 whole seconds, but the 0.7 s is kept inside and returns at Resume, where the
  // end is set 90700 ms ahead.
  EXPECT_EQ(p->remaining, 90);
  EXPECT_EQ(p->endsAt, 0);
  EXPECT_FALSE(Json(*p).contains("endsAt"));
  EXPECT_FALSE(focus_.Muted());
  EXPECT_EQ(focus_.Pause().error().message(), "focus: no session is running");

  // Time spent paused must not count against the session.
  clock_.Advance(minutes(10));
  auto r = focus_.Resume();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "running");
  EXPECT_EQ(r->endsAt, Ms() + 90700);
  // One millisecond short of the end nothing may change; the next call, at the end itself, starts
  // the break.
  focus_.TickAt(clock_.Now() + milliseconds(90699));
  EXPECT_EQ(focus_.State().status, "running");
  focus_.TickAt(clock_.Now() + milliseconds(90700));  // at endsAt exactly
  EXPECT_EQ(focus_.State().status, "break");
}

TEST_F(FocusTest, PhaseEndsInOrderAndBreaksResumeAsBreaks) {
  ASSERT_TRUE(focus_.Start(1, "mail").has_value());
  // Drops the entries from the start, leaving only what the end of the phase sends.
  log_.clear();
  clock_.Advance(seconds(60));
  focus_.TickAt(clock_.Now());
  const std::string ends = std::to_string(Ms() + 300000);
  // The state event comes before focus:done, and the notification is last. It carries no "(muted)"
  // because the status is already "break" by then.
  EXPECT_THAT(
      log_,
      ElementsAre(
          "audit complete mail",
          R"(focus:state {"status":"break","mode":"break","label":"mail","remaining":300,"total":300,"endsAt":)" +
              ends + R"(,"completed":1})",
          R"(focus:done {"mode":"focus","label":"mail","completed":1})",
          "notify Focus session complete: Good work. Take a 5-minute break."));
  EXPECT_EQ(focus_.Start(5, "").error().message(), "focus: a session is already active");

  // The clock has not moved since the break began, so the pause holds the full five minutes and
  // the later advance lands exactly on the end.
  ASSERT_TRUE(focus_.Pause().has_value());
  EXPECT_EQ(focus_.State().mode, "break");
  auto back = focus_.Resume();
  EXPECT_EQ(back->status, "break");

  log_.clear();
  clock_.Advance(minutes(5));
  focus_.TickAt(clock_.Now());
  // The label is gone from both events, and the audit entry ends in a space because its outcome is
  // empty.
  EXPECT_THAT(
      log_, ElementsAre(
                "audit break-over ",
                R"(focus:state {"status":"idle","mode":"","remaining":0,"total":0,"completed":1})",
                R"(focus:done {"mode":"break","completed":1})",
                "notify Break over: Ready for another focus session?"));
}

TEST_F(FocusTest, StopWhileIdleIsSilentAndStopKeepsCompleted) {
  (void)focus_.Stop();
  EXPECT_TRUE(log_.empty());
  ASSERT_TRUE(focus_.Start(1, "a").has_value());
  clock_.Advance(minutes(1));
  focus_.TickAt(clock_.Now());
  log_.clear();
  // This stops the break that followed the finished session. The break still carries the label,
  // hence "audit stop a", and the count stays at 1.
  FocusState s = focus_.Stop();
  EXPECT_EQ(s.status, "idle");
  EXPECT_EQ(s.completed, 1);
  EXPECT_EQ(log_[0], "audit stop a");
}

TEST_F(FocusTest, LoopEndsWithItsContext) {
  Context ctx = Context::Background().WithCancel();
  // The cancel may come before or during the loop's first wait. Loop has to return in both cases,
  // or join would block forever.
  std::thread t([&] { focus_.Loop(ctx); });
  ctx.Cancel();
  t.join();
}

}  // namespace
}  // namespace ardun::app
