/*
 * Checks the background services mostly through a whole App: the duration texts, the health table
 * and its heals, the bee and focus methods of the facade, the proactive rules and the shutdown.
 * The fixture pins the time zone, and the tests move a fake clock by hand, so rules that depend on
 * the hour or on idle time give the same result on every machine. Tests that need a special hive
 * replace a.Hive after Make, which works because the App looks its hive up at each use.
 */
#include "app/services/background/background.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "app/api.h"
#include "app/app_test_util.h"

namespace ardun::app {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::HasSubstr;

// The cases sit on the edges of the format: 45 stays in bare seconds, 60 is the first to show
// minutes, and 604800 shows that days are not split off from hours.
TEST(DurationText, GoStyle) {
  struct Case {
    int64_t s;
    std::string want;
  } cases[] = {{0, "0s"},        {45, "45s"},      {60, "1m0s"},        {300, "5m0s"},
               {3600, "1h0m0s"}, {3661, "1h1m1s"}, {604800, "168h0m0s"}};
  for (const auto& c : cases) EXPECT_EQ(DurationText(seconds(c.s)), c.want);
}

// Covers the dropping of zero units, as in 3600 giving just "1 h", and the two ways to reach "0
// sec": a true zero and the negative -5, which is raised to zero first.
TEST(SpokenDuration, AsPeopleWriteThem) {
  struct {
    int64_t s;
    const char* want;
  } cases[] = {{0, "0 sec"},   {45, "45 sec"}, {60, "1 min"},       {125, "2 min 5 sec"},
               {540, "9 min"}, {3600, "1 h"},  {3840, "1 h 4 min"}, {3661, "1 h 1 min 1 sec"},
               {-5, "0 sec"}};
  for (const auto& c : cases) EXPECT_EQ(SpokenDuration(seconds(c.s)), c.want);
}

TEST(BeeSystemNote, NamesTheBeeAndItsInterval) {
  bees::Bee b;
  b.name = "Inbox";
  b.intervalSec = 300;
  EXPECT_EQ(BeeSystemNote(b),
            "You are running as the Rero-Dod \"Inbox\", a background helper that runs every "
            "5m0s. Do the task, then reply with a short result (1–3 sentences). If nothing "
            "changed, say so briefly.");
}

class BackgroundTest : public AppTest {
 protected:
  // The late-night rule reads the local hour, so TZ is fixed to UTC. The environment belongs to
  // the whole process, hence the old value is saved; it is copied into a string because setenv may
  // invalidate the pointer from getenv.
  void SetUp() override {
    AppTest::SetUp();
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // The base teardown runs while UTC is still set, and the zone is put back after it. had_tz_
  // tells an unset TZ from an empty one, so each is restored as it was.
  void TearDown() override {
    AppTest::TearDown();
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(BackgroundTest, TheCoreBuildsTheRealServicesAndTheirHealthRows) {
  App& a = Make();
  ASSERT_NE(HiveOf(a), nullptr);
  ASSERT_NE(HealerOf(a), nullptr);
  ASSERT_NE(ResponderOf(a), nullptr);
  ASSERT_NE(FocusOf(a), nullptr);
  std::vector<std::string> names;
  for (const auto& c : a.Health()) names.push_back(c.name);
  // ElementsAre also checks the order, so a row added to registerHealth needs its name at the same
  // place here.
  EXPECT_THAT(names, ::testing::ElementsAre("database", "brisel-loop", "reminders", "automations",
                                            "zizo-riri", "connectors", "telegram", "webhook-server",
                                            "voice", "router-cache"));
  auto rows = HealerOf(a)->Statuses();
  ASSERT_EQ(rows.size(), names.size());
  // The database row has no heal function, so asking for one gives an error although the row
  // itself is healthy.
  auto db = HealerOf(a)->Heal(Context::Background(), "database");
  EXPECT_TRUE(db.Err.has_value());
  EXPECT_TRUE(db.Row.Healthy);

  // A bee saved as running but never resumed has lost its loop; the heal
  // starts it.
  auto b = HiveOf(a)->Create("Inbox", "check mail", 3600, "", "", false);
  ASSERT_TRUE(b.has_value());
  // The status is changed in a copy and written straight to the store, past the hive. A second
  // hive loaded from that record then holds a running bee with no loop behind it.
  Json saved = Json::array({*b});
  saved[0]["status"] = "running";
  ASSERT_TRUE(a.DB->PutJSON("bees.v1", saved).has_value());
  auto reloaded = bees::Hive::New(a.DB.get(), nullptr, clock_);
  ASSERT_TRUE(reloaded.has_value());
  // The health row calls HiveOf each time, so the heal below works on this new hive and not on the
  // one it was registered with.
  a.Hive = std::make_unique<HiveService>(std::move(*reloaded));
  auto cycle = HealerOf(a)->Heal(Context::Background(), "zizo-riri");
  EXPECT_TRUE(cycle.Err.has_value());
  EXPECT_EQ(cycle.Row.Heals, 1);
  EXPECT_TRUE(HiveOf(a)->Alive());
}

// Goes through the facade, so it covers what BeeSave and BeeAction add on top of the hive: colour
// check, default mode, trimming and the check of ids.
TEST_F(BackgroundTest, BeeMethodsOfTheFacade) {
  App& a = Make();
  API api(a);
  struct Case {
    std::string color;
    bool ok;
  } colors[] = {{"#aBcDeF", true},  {"", true},         {"#abcde", false},
                {"abcdef#", false}, {"#abcdeg", false}, {"#ABCDEF0", false}};
  for (const auto& c : colors) {
    BeeInput in;
    in.name = "Bee " + c.color;
    in.task = "check the weather";
    in.intervalSec = 60;
    in.color = c.color;
    auto r = api.BeeSave(in);
    EXPECT_EQ(r.has_value(), c.ok) << c.color;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "colour must be #RRGGBB");
    }
  }
  auto list = api.BeesList();
  // Two of the six colours are accepted, the mixed-case one and the empty one; the refused saves
  // must leave no bee behind.
  ASSERT_EQ(list->size(), 2u);
  bees::Bee first = (*list)[0];
  EXPECT_EQ(first.mode, "safe");
  EXPECT_EQ(first.color, "#aBcDeF");

  BeeInput upd;
  upd.id = first.id;
  upd.name = "  Renamed ";
  upd.task = "check the weather twice";
  upd.intervalSec = 120;
  auto saved = api.BeeSave(upd);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->name, "Renamed");
  EXPECT_EQ(saved->color, "#aBcDeF");  // an empty colour keeps the old one

  // The capital letter is enough to miss the "run" action.
  EXPECT_EQ(api.BeeAction(first.id, "Run").error().message(), "unknown action");
  auto paused = api.BeeAction(first.id, "pause");
  EXPECT_EQ(paused->status, "paused");
  auto removed = api.BeeAction(first.id, "remove");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->id, "");
  EXPECT_EQ(api.BeeAction(first.id, "start").error().message(), "bee not found");
  EXPECT_TRUE(api.BeeLogs(first.id)->empty());
  // Refused by the id check, before the action is looked at.
  EXPECT_FALSE(api.BeeAction("../x", "run").has_value());
}

TEST_F(BackgroundTest, ProactiveRulesOfTheCore) {
  App& a = Make();
  proactive::Responder& pro = *ResponderOf(a);
  pro.Start(hours(1));  // on, with no tick soon

  // The upper case text matches "due today" only because the rule lowers the message first.
  auto first = pro.OnMessage(Context::Background(), "The report is DUE TODAY");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].rule, "deadline");
  EXPECT_EQ(first[0].action, "remind me about my deadline in 2 hours");
  // The clock has not moved, so the deadline rule is still in its 30 minutes of cooldown. The next
  // message shows that the wellbeing rule is not held back by it.
  EXPECT_TRUE(pro.OnMessage(Context::Background(), "another deadline").empty());
  auto tired = pro.OnMessage(Context::Background(), "I am so tired");
  ASSERT_EQ(tired.size(), 1u);
  EXPECT_EQ(tired[0].rule, "wellbeing");

  // Daily briefing off, so only the reminder rule speaks.
  auto s = a.Settings->Get();
  s.daily_briefing = false;
  ASSERT_TRUE(a.Settings->Set(s).has_value());
  ASSERT_TRUE(
      a.Rem->Add(Context::Background(), "stand-up", clock_.Now() + seconds(30)).has_value());
  auto tick = pro.Tick(Context::Background(), clock_.Now());
  ASSERT_EQ(tick.size(), 1u);
  // 30 seconds is the lowest value that rounds up: (30000 + 30000) / 60000 = 1 minute. The fake
  // clock stands still, so exactly 30000 ms are left at the tick.
  EXPECT_EQ(tick[0].text, "Heads up: \"stand-up\" in 1 min");
  EXPECT_TRUE(tick[0].speak);
  pro.Stop();
}

TEST_F(BackgroundTest, LateNightNeedsRecentActivityAndTheHourOne) {
  // The base value is a multiple of 86400, so it is midnight UTC. All the steps below add up to 13
  // minutes and end at 01:43, still within the hour the rule wants.
  clock_.Set(Clock::TimePoint(seconds(1772496000)) + hours(1) + minutes(30));  // 01:30 UTC
  App& a = Make();
  auto s = a.Settings->Get();
  s.daily_briefing = false;
  ASSERT_TRUE(a.Settings->Set(s).has_value());
  proactive::Responder& pro = *ResponderOf(a);
  pro.Start(hours(1));
  clock_.Advance(minutes(10));  // idle for ten minutes
  EXPECT_TRUE(pro.Tick(Context::Background(), clock_.Now()).empty());
  ASSERT_TRUE(a.guard().has_value());  // the user is active again
  clock_.Advance(minutes(2));
  auto late = pro.Tick(Context::Background(), clock_.Now());
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].rule, "late-night");
  clock_.Advance(minutes(1));
  // With the user active and the hour still one, the cooldown is the only reason left for silence.
  ASSERT_TRUE(a.guard().has_value());
  EXPECT_TRUE(pro.Tick(Context::Background(), clock_.Now()).empty());  // cooling
  pro.Stop();
}

TEST_F(BackgroundTest, FocusMethodsAndMutedNotifications) {
  App& a = Make();
  bool shown = false;
  a.showNotify = [&](const std::string&, const std::string&) { shown = true; };
  API api(a);
  auto st = api.FocusStart(1, "draft");
  ASSERT_TRUE(st.has_value());
  a.notify("Reminder", "tea");
  EXPECT_FALSE(shown);  // muted during a running focus session
  // A paused session counts as not running, so the same notification now gets through.
  ASSERT_TRUE(api.FocusPause().has_value());
  a.notify("Reminder", "tea");
  EXPECT_TRUE(shown);
  EXPECT_EQ(api.FocusStop()->status, "idle");
  bool audited = false;
  // The entry comes from the audit hook that buildBackground gives the session. The loop keeps a
  // hit once found, so other audit rows don't matter.
  for (const auto& r : Audit(*a.DB)) audited |= r.action == "focus" && r.detail == "start";
  EXPECT_TRUE(audited);
}

TEST_F(BackgroundTest, ShutdownJoinsABeeRunInFlightBeforeTheDatabaseCloses) {
  App& a = Make();
  std::atomic<bool> entered{false};
  // The runner signals that it has started, then waits on its context, so cancelling the context
  // is what ends it early. It captures `entered` by reference, so the run has to be over before
  // this test returns.
  auto hive = bees::Hive::New(
      a.DB.get(),
      [&](const Context& ctx, const bees::Bee&) -> Result<std::string> {
        entered = true;
        (void)ctx.WaitFor(seconds(60));
        return ctx.Err().error();
      },
      clock_);
  ASSERT_TRUE(hive.has_value());
  a.Hive = std::make_unique<HiveService>(std::move(*hive));
  auto b = HiveOf(a)->Create("Slow", "wait a long time", 60, "", "", false);
  ASSERT_TRUE(b.has_value());
  API api(a);
  ASSERT_TRUE(api.BeeAction(b->id, "run").has_value());
  // Without this wait the shutdown could come before the run begins, and the test would pass
  // without a run in flight.
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  a.Shutdown();
  // Destroys the App inside the test body, while `entered` still exists for the runner.
  app_.reset();
}

}  // namespace
}  // namespace ardun::app
