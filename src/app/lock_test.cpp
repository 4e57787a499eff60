/*
 * Tests the app lock through a real App with a test clock, recorded events and the audit log.
 * Several cases destroy the App and make another on the same directory, because whether it starts
 * locked depends on what was saved. Others lock a running App by hand or by idle time, then check
 * the guard, the unlock attempts and which events still reach the pages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_test_util.h"

namespace ardun::app {
namespace {

using ::testing::ElementsAre;

class LockTest : public AppTest {
 protected:
  App& MakeWithPin(int64_t lock_after_min) {
    App& a = Make();
    EXPECT_TRUE(a.Settings->SetPIN("1234").has_value());
    // The settings are fetched after SetPIN, so writing the copy back keeps whatever SetPIN
    // changed in them. CheckIdleLock also needs app_lock, which this helper does not set itself.
    auto s = a.Settings->Get();
    s.lock_after_min = lock_after_min;
    EXPECT_TRUE(a.Settings->Set(s).has_value());
    events_.Clear();
    return a;
  }
  std::vector<std::string> UnlockRows(App& a) {
    std::vector<std::string> out;
    for (const auto& r : Audit(*a.DB)) {
      if (r.action == "unlock") out.push_back(r.outcome);
    }
    return out;
  }
};

TEST_F(LockTest, StartsLockedOnlyWithTheLockOnAndAPinSaved) {
  struct Case {
    bool app_lock;
    bool pin;
    bool locked;
  };
  for (const Case c :
       {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    SCOPED_TRACE(testing::Message() << c.app_lock << c.pin);
    App& a = Make();
    if (c.pin) {
      ASSERT_TRUE(a.Settings->SetPIN("1234").has_value());
    }
    auto s = a.Settings->Get();
    s.app_lock = c.app_lock;
    ASSERT_TRUE(a.Settings->Set(s).has_value());
    // Only the App is destroyed here. The directory stays, so the next Make() starts from the PIN
    // and settings just saved.
    app_.reset();
    EXPECT_EQ(Make().isLocked(), c.locked);
    app_.reset();
    // Removing the directory keeps one case's PIN from reaching the next, which matters for the
    // case that has none.
    std::filesystem::remove_all(dir_);
  }
}

TEST_F(LockTest, AnUnreadablePinRecordStartsLockedAndRefusesUnlock) {
  App& a = Make();
  ASSERT_TRUE(a.Settings->SetPIN("1234").has_value());
  // Damages the stored JSON directly. The record still exists, so it counts as a saved PIN, but no
  // PIN can be verified against it.
  ASSERT_TRUE(a.DB->Exec("UPDATE kv SET v='{broken' WHERE k='lock.pin'").has_value());
  app_.reset();
  App& b = Make();
  EXPECT_TRUE(b.isLocked());
  EXPECT_FALSE(b.Unlock("1234").has_value());
  EXPECT_TRUE(b.isLocked());
  EXPECT_EQ(b.guard().error().message(), ErrLocked().message());
}

TEST_F(LockTest, AnUnreadableSettingsRecordDoesNotSwitchTheLockOff) {
  App& a = Make();
  ASSERT_TRUE(a.Settings->SetPIN("1234").has_value());
  ASSERT_TRUE(a.DB->Exec("UPDATE kv SET v='{broken' WHERE k='settings.v1'").has_value());
  app_.reset();
  App& b = Make();
  // The settings fall back to defaults with app_lock off, yet the App starts locked, so the start
  // cannot rest on that flag alone. The PIN has its own record and still unlocks.
  EXPECT_FALSE(b.Settings->Get().app_lock);  // the defaults
  EXPECT_TRUE(b.isLocked());
  EXPECT_TRUE(b.Unlock("1234").has_value());
}

TEST_F(LockTest, LockNeedsAPinAndGuardRefusesWhileLocked) {
  App& a = Make();
  // Without a PIN there would be no way to unlock, so Lock() refuses and the guard stays open.
  EXPECT_FALSE(a.Lock());
  EXPECT_TRUE(a.guard().has_value());
  ASSERT_TRUE(a.Settings->SetPIN("1234").has_value());
  events_.Clear();
  EXPECT_TRUE(a.Lock());
  EXPECT_TRUE(a.Lock());
  EXPECT_EQ(a.guard().error().message(), "Ardun is locked: enter your PIN");
  EXPECT_TRUE(a.Unlock("1234").has_value());
  EXPECT_TRUE(a.Unlock("1234").has_value());  // unlocking while unlocked still verifies
  EXPECT_TRUE(a.guard().has_value());
  std::vector<Json> locked;
  for (const auto& [n, p] : events_.All()) {
    if (n == "locked") locked.push_back(p);
  }
  // Lock and Unlock emit without comparing against the previous state, so the repeated calls show
  // up as repeated events.
  EXPECT_THAT(locked, ElementsAre(true, true, false, false));
  EXPECT_THAT(UnlockRows(a), ElementsAre("ok", "ok"));
}

TEST_F(LockTest, FiveWrongPinsBarTheNextAttemptFor30Seconds) {
  App& a = MakeWithPin(0);
  ASSERT_TRUE(a.Lock());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.Unlock("0000").error().message(), "wrong PIN");
  // The sixth attempt has the right PIN and is still refused, which shows that the bar is checked
  // whatever the PIN.
  EXPECT_EQ(a.Unlock("1234").error().message(), "too many attempts; try again in 30 sec");
  EXPECT_TRUE(a.isLocked());
  // One second past the 30 second bar.
  clock_.Advance(std::chrono::seconds(31));
  EXPECT_TRUE(a.Unlock("1234").has_value());
  EXPECT_FALSE(a.isLocked());
  auto rows = UnlockRows(a);  // newest first
  // Five wrong PINs, one barred attempt and one success make 7 rows. The barred attempt is logged
  // as "fail" too and is rows[1].
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], "ok");
  EXPECT_EQ(rows[1], "fail");
}

TEST_F(LockTest, IdleLockFollowsUserActivity) {
  App& a = MakeWithPin(5);
  clock_.Advance(std::chrono::minutes(4));
  a.CheckIdleLock();
  EXPECT_FALSE(a.isLocked());
  // guard() resets the idle time. Without it, the next check would see 4 + 4 = 8 minutes, over the
  // limit of 5, and lock.
  ASSERT_TRUE(a.guard().has_value());  // activity
  clock_.Advance(std::chrono::minutes(4));
  a.CheckIdleLock();
  EXPECT_FALSE(a.isLocked());
  // Now 4 + 2 = 6 minutes have passed since the guard call, which is more than 5.
  clock_.Advance(std::chrono::minutes(2));
  a.CheckIdleLock();
  EXPECT_TRUE(a.isLocked());
  EXPECT_THAT(events_.Names(), ElementsAre("locked"));
}

TEST_F(LockTest, NoIdleLockWithoutMinutes) {
  // Zero minutes means no idle lock, even with a PIN saved and two days gone by.
  App& a = MakeWithPin(0);
  clock_.Advance(std::chrono::hours(48));
  a.CheckIdleLock();
  EXPECT_FALSE(a.isLocked());
}

TEST_F(LockTest, WhileLockedOnlyLockEventsAndReducedSettingsReachThePages) {
  App& a = MakeWithPin(0);
  auto s = a.Settings->Get();
  s.user_name = "Ziz";
  s.setup_done = true;
  s.theme = "midnight";
  ASSERT_TRUE(a.Settings->Set(s).has_value());
  ASSERT_TRUE(a.Lock());
  // Removes the "locked" event, so only what is sent while locked gets counted.
  events_.Clear();
  a.Emit("brain:delta", "secret text");
  a.notify("Reminder", "private");
  a.Emit("widget:state", Json{{"running", true}});
  // Patching goes straight to Settings, past the guard, and makes the App emit a "settings" event
  // even while locked.
  ASSERT_TRUE(a.Settings->Patch(R"({"assistantName":"Mo"})").has_value());
  auto ev = events_.All();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].first, "widget:state");
  EXPECT_EQ(ev[1].first, "settings");
  const Json& sent = ev[1].second;
  // Listed fields keep their values. The user name, setup flag and lists further down are not
  // listed, so they arrive blanked although "Ziz" and true were saved.
  EXPECT_EQ(sent["assistantName"], "Mo");
  EXPECT_EQ(sent["theme"], s.theme);
  EXPECT_EQ(sent["mode"], "act");
  EXPECT_EQ(sent["userName"], "");
  EXPECT_EQ(sent["setupDone"], false);
  EXPECT_EQ(sent["appLock"], false);
  EXPECT_TRUE(sent["allowedRoots"].empty());
  EXPECT_TRUE(sent["providers"].empty());
}

}  // namespace
}  // namespace ardun::app
