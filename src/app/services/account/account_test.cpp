/*
 * Exercises the online account from the bound methods down to the requests that reach a fake
 * hosted project. The fixture points the settings at that fake, and the tests then compare three
 * views of one action: the method's result or error, the rows and requests the fake holds, and the
 * local audit log, vault and events. Sharing is driven by settings patches, and several tests
 * first prove that nothing is sent before they turn it on. The loop test replaces the waiting hook
 * and moves the fake clock by hand, so minutes of schedule run without sleeping.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account_fakes.h"
#include "app/api.h"
#include "app/api_test_util.h"
#include "app/services/account/cloud.h"
#include "base/utf8.h"

namespace ardun::app {
namespace {

using ::testing::HasSubstr;

// An App whose account addresses point at the hosted-project fake, with the
// browser stand-in as the system's opener, and the bound table over it.
class AccountTest : public APIFixture {
 protected:
  // The order matters: the project must be started before its URL goes into the settings, and the
  // opener must be in the options before MakeAPI builds the App from them.
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(project.Start());
    alice = project.AddUser("alice@example.com", "Passw0rd!", "Alice");
    Options o = TestOptions();
    o.open_url = [this](const std::string& url) {
      browser.Open(url);
      return Ok();
    };
    MakeAPI(std::move(o));
    Json patch = {{"cloudUrl", project.URL()},
                  {"cloudKey", fakes::FakeHostedProject::kKey},
                  {"siteUrl", project.URL()},
                  {"traceUrl", project.URL()}};
    ASSERT_TRUE(app_->Settings->Patch(json::Dump(patch)).has_value());
  }
  // An ASSERT in a helper returns from the helper alone; the test body carries on after the
  // failure.
  void Patch(const Json& p) { ASSERT_TRUE(app_->Settings->Patch(json::Dump(p)).has_value()); }
  void SignIn() {
    ASSERT_EQ(Call("CloudSignIn", {"alice@example.com", "Passw0rd!"}).error, "");
    // The bound method can return before the first sync is done, so this waits until lastSync has
    // left its zero value. Without the wait, the device row checked next might not exist yet.
    ASSERT_TRUE(Eventually([&] { return app_->Link->runtime().lastSync != Clock::TimePoint{}; }));
    ASSERT_EQ(project.Rows("devices").size(), 1u);
  }
  // Requests to the REST table `t`.
  size_t Posts(const std::string& t) { return project.server().RequestsTo("/rest/v1/" + t).size(); }

  fakes::FakeHostedProject project;
  fakes::BrowserStub browser;
  std::string alice;
};

TEST_F(AccountTest, SignInAuditsNotifiesAndWritesThisDevicesRow) {
  auto st = Call("CloudStatus").result;
  EXPECT_EQ(st["configured"], true);
  EXPECT_TRUE(st["user"].is_null());
  EXPECT_EQ(st["lastSync"], "");
  EXPECT_EQ(st["deviceId"].get<std::string>().size(), 36u);

  // The wrong password comes first on purpose: the audit lists the newest row first, so below,
  // audit[0] is the success and audit[1] this failure.
  auto bad = Call("CloudSignIn", {"alice@example.com", "wrong"});
  EXPECT_EQ(bad.error, "Wrong email or password.");
  SignIn();
  auto row = project.Rows("devices")[0];
  EXPECT_EQ(row["id"], st["deviceId"]);
  EXPECT_EQ(row["platform"], "linux");
  EXPECT_EQ(row["user_id"], alice);
  EXPECT_EQ(row["info"], fakes::OJson::object()) << "device details are not shared by default";
  EXPECT_EQ(row["location"], fakes::OJson::object());
  EXPECT_EQ(row["permissions"], fakes::OJson::object()) << "permissions are device details";

  auto audit = Audit(*app_->DB);
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(audit[0].action, "cloud-sign-in");
  EXPECT_EQ(audit[0].detail, "alice@example.com");
  EXPECT_EQ(audit[1].outcome, "failed");
  EXPECT_THAT(events_.Names(), ::testing::Contains("cloud:changed"));

  st = Call("CloudStatus").result;
  EXPECT_EQ(st["user"]["id"], alice);
  EXPECT_NE(st["lastSync"], "");
  EXPECT_EQ(Call("CloudDevices").result.size(), 1u);

  // The tokens never reach the page or the log.
  std::string refresh = app_->Vault->Get("cloud.refresh");
  // An empty token would be a substring of every text and make the checks below fail for the wrong
  // reason.
  ASSERT_FALSE(refresh.empty());
  EXPECT_THAT(json::Dump(st), ::testing::Not(HasSubstr(refresh)));
  for (const auto& e : audit) EXPECT_THAT(e.detail, ::testing::Not(HasSubstr(refresh)));
}

TEST_F(AccountTest, SharedDetailsFollowThePrivacyChoices) {
  // Patched before signing in, because the first sync already sends the device row.
  Patch({{"shareDeviceInfo", true}, {"shareLocation", true}, {"deviceName", "Study"}});
  project.server().Handle("GET", "/cdn-cgi/trace", [](const fakes::Request&) {
    return fakes::Reply::Text("fl=1\nip=127.0.0.1\nloc=DE\ntls=TLSv1.3\n");
  });
  SignIn();
  auto row = project.Rows("devices")[0];
  EXPECT_EQ(row["name"], "Study");
  EXPECT_EQ(row["info"]["os"], "linux");
  EXPECT_EQ(row["permissions"]["screen"], "allowed");
  // The exact comparison also shows that the address in the trace reply is not stored; of its
  // lines, just the country arrives.
  EXPECT_EQ(row["location"],
            (fakes::OJson{{"country", "DE"}, {"source", "network (approximate)"}}));
  // The country is asked once and kept.
  ASSERT_EQ(Call("CloudSync").error, "");
  EXPECT_EQ(project.server().RequestsTo("/cdn-cgi/trace").size(), 1u);
}

TEST_F(AccountTest, CloudLoopTimings) {
  Patch({{"remoteEnabled", true}, {"shareUsage", true}});
  // Signs in through the client directly. The bound CloudSignIn is followed by a sync of its own,
  // which would disturb the times recorded below.
  ASSERT_TRUE(
      app_->Link->Client.SignInPassword(Context::Background(), "alice@example.com", "Passw0rd!")
          .has_value());
  AccountLink& link = *app_->Link;
  const auto start = clock_.Now();
  std::vector<int> polls;
  // Records the fake-clock second of each poll instead of asking the server.
  link.PollRemote = [&](const Context&) {
    polls.push_back(static_cast<int>((clock_.Now() - start) / std::chrono::seconds(1)));
  };
  std::vector<int> waits;
  std::vector<int> syncs;
  size_t seen = 0;
  Context ctx = Context::Background().WithCancel();
  // Stands in for sleeping: it notes the wait asked for, moves the clock by that much and returns
  // true to go on. Returning false ends the loop.
  link.Wait = [&](const Context&, Clock::TimePoint::duration d) {
    // A sync is noticed at the next wait by the grown number of device requests. The time is read
    // before the clock moves, so it is the second at which the sync ran.
    if (Posts("devices") != seen) {
      seen = Posts("devices");
      syncs.push_back(static_cast<int>((clock_.Now() - start) / std::chrono::seconds(1)));
    }
    waits.push_back(static_cast<int>(d / std::chrono::seconds(1)));
    // 130 lies just past the third sync at 125, so the run ends before a fourth at 185.
    if (clock_.Now() - start >= std::chrono::seconds(130)) return false;
    clock_.Advance(d);
    // Seven extra seconds cover more than two polling periods of 3 seconds, so ticks are missed
    // here.
    if (waits.size() == 30) clock_.Advance(std::chrono::seconds(7));  // a slow turn
    return true;
  };
  link.CloudLoop(ctx);
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(waits[0], 5);
  EXPECT_EQ(waits[1], 3);
  // The first sync follows the 5-second wait and the others come 60 seconds apart; the slow turn
  // does not shift the one at 125.
  EXPECT_EQ(syncs, (std::vector<int>{5, 65, 125}));
  // Three syncs ran, yet the usage event was sent once.
  EXPECT_EQ(Posts("usage_events"), 1u);
  EXPECT_EQ(project.Rows("usage_events")[0]["props"]["os"], "linux");
  ASSERT_GE(polls.size(), 3u);
  EXPECT_EQ(polls[0], 8);
  EXPECT_EQ(polls[1], 11);
  // A slow turn does not queue the ticks it missed: one poll when it ends.
  for (size_t i = 1; i < polls.size(); ++i) EXPECT_GT(polls[i], polls[i - 1]) << i;

  // Signed out: no row, no event, no poll, and the record stays empty.
  ASSERT_TRUE(link.Client.SignOut(Context::Background()).has_value());
  // Drops the requests made so far, sign-out included, so that the list checked below holds the
  // second run alone.
  project.server().ClearRequests();
  polls.clear();
  auto before = link.runtime().lastSync;
  waits.clear();
  seen = 0;
  // The hook measures its 130 seconds from `start`; without turning the clock back, the second run
  // would end at its first wait.
  clock_.Set(start);
  link.CloudLoop(ctx);
  EXPECT_TRUE(project.server().Requests().empty());
  EXPECT_TRUE(polls.empty());
  EXPECT_EQ(link.runtime().lastSync, before);

  // The context ending during the first wait ends the loop at once.
  link.Wait = [](const Context&, Clock::TimePoint::duration) { return false; };
  link.CloudLoop(ctx);
}

TEST_F(AccountTest, CrashReportsAreRedactedAndSilentWhenRefused) {
  const std::string key = "sk-proj-" + std::string("aB3_-") + std::string(30, 'k');
  // Signed out, or sharing off: success and nothing sent.
  EXPECT_EQ(Call("ReportError", {"boom " + key}).error, "");
  SignIn();
  EXPECT_EQ(Call("ReportError", {"boom " + key}).error, "");
  // Being signed in is not enough: shareCrash has not been switched on yet.
  EXPECT_EQ(Posts("crash_reports"), 0u);

  Patch({{"shareCrash", true}});
  // The key stands near the front, so its replacement survives the cut, and the 5000 trailing
  // characters force one.
  std::string long_text = "TypeError at app.js:1 " + key + " " + std::string(5000, 'x');
  ASSERT_EQ(Call("ReportError", {long_text}).error, "");
  auto rows = project.Rows("crash_reports");
  ASSERT_EQ(rows.size(), 1u);
  std::string msg = rows[0]["message"];
  EXPECT_THAT(msg, HasSubstr("[REDACTED]"));
  // The limit counts characters, not bytes: 3899 characters of text plus the ellipsis. As the
  // ellipsis takes three bytes in UTF-8, this message is 3902 bytes long.
  EXPECT_EQ(utf8::RuneCount(msg), 3900u);
  EXPECT_TRUE(msg.ends_with("…"));
  EXPECT_EQ(rows[0]["app_version"], "1.2.2");
  // Looks through every request the fake received, not just the crash upload, in both body and
  // target.
  for (const auto& r : project.server().Requests()) {
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr(key)));
    EXPECT_THAT(r.target, ::testing::Not(HasSubstr(key)));
  }

  // An empty "crash" bucket drops the upload and still reports success.
  while (app_->sendRL.Allow("crash")) {
  }
  EXPECT_EQ(Call("ReportError", {"again"}).error, "");
  EXPECT_EQ(project.Rows("crash_reports").size(), 1u);
}

TEST_F(AccountTest, MessageReports) {
  EXPECT_EQ(Call("ReportMessage", {"c1", "m1", "system", "hi", "bad"}).error,
            "unknown message role");
  // A reason made of blanks counts as no reason.
  EXPECT_THAT(Call("ReportMessage", {"c1", "m1", "user", "hi", "  "}).error, HasSubstr("reason"));
  // Signed out: only the audit row.
  ASSERT_EQ(Call("ReportMessage", {"c1", "m1", "assistant", "hi", "wrong answer"}).error, "");
  // The audit row keeps the user's reason as its outcome.
  EXPECT_EQ(Audit(*app_->DB)[0].outcome, "wrong answer");
  SignIn();
  const std::string key = "ghp_" + std::string("aB3") + std::string(40, 'z');
  ASSERT_EQ(Call("ReportMessage", {"c1", "m1", "assistant", " text " + key, "leaks"}).error, "");
  auto rows = project.Rows("message_reports");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["role"], "assistant");
  EXPECT_THAT(rows[0]["content"].get<std::string>(), ::testing::Not(HasSubstr(key)));
}

TEST_F(AccountTest, KeyProfileDeletionAndWebsite) {
  // 19 characters are one too few; the same letter 20 times is accepted below.
  EXPECT_EQ(Call("CloudSetKey", {std::string(19, 'k')}).error,
            "that doesn't look like a Supabase publishable/anon key");
  // At 40 characters this key passes the length rule, so it is the prefix that gets it refused,
  // with a message of its own.
  EXPECT_EQ(Call("CloudSetKey", {"sb_secret_" + std::string(30, 'k')}).error,
            "never paste the secret/service_role key here — use the publishable (anon) key");
  ASSERT_EQ(Call("CloudSetKey", {std::string(20, 'k')}).error, "");
  EXPECT_EQ(app_->Vault->Get("cloud.anon_key"), std::string(20, 'k'));
  ASSERT_EQ(Call("CloudSetKey", {""}).error, "");
  EXPECT_FALSE(app_->Vault->Has("cloud.anon_key"));

  SignIn();
  EXPECT_EQ(Call("CloudProfile").result["display_name"], "Alice");
  // Each of the 33 characters is an allowed digit, so it is the length that fails, although the
  // message speaks of characters.
  Json p = {{"display_name", "Al"}, {"phone", std::string(33, '1')}, {"country", "DE"}};
  EXPECT_EQ(Call("CloudSaveProfile", Json::array({p})).error,
            "phone number can only contain digits, spaces, +, ( ) and -");
  Patch({{"shareCrash", true}});
  p["phone"] = "+49 (30) 123-4";
  // The page's consent values are not taken over: the stored crash consent is true, following the
  // shareCrash setting, and the unknown name is dropped.
  p["consent"] = {{"crash", false}, {"injected", true}};
  ASSERT_EQ(Call("CloudSaveProfile", Json::array({p})).error, "");
  auto row = project.Rows("profiles").at(0);
  EXPECT_EQ(row["country"], "DE");
  EXPECT_EQ(row["consent"]["crash"], true);
  EXPECT_FALSE(row["consent"].contains("injected"));

  // Refused are a capital letter, a blank, and a parent step at the front or in the middle.
  for (const char* bad : {"Account.html", "a b", "../x", "x/../y"}) {
    EXPECT_EQ(Call("OpenWebsite", {bad}).error, "bad path") << bad;
  }
  ASSERT_EQ(Call("OpenWebsite", {""}).error, "");
  ASSERT_EQ(Call("OpenWebsite", {"/help.html#top"}).error, "");
  auto opened = browser.Opened();
  ASSERT_GE(opened.size(), 2u);
  // Counted from the end, so pages opened earlier would not matter.
  EXPECT_EQ(opened[opened.size() - 2], project.URL() + "/");
  EXPECT_EQ(opened.back(), project.URL() + "/help.html#top");
  browser.Join();

  EXPECT_EQ(Call("CloudDeleteAccount", {"delete"}).error, "type DELETE to confirm");
  ASSERT_EQ(Call("SetPIN", {"", "1234"}).error, "");
  ASSERT_TRUE(app_->Lock());
  // The lock comes before any other check.
  EXPECT_EQ(Call("CloudDeleteAccount", {"delete"}).error, "Ardun is locked: enter your PIN");
  EXPECT_EQ(Call("CloudDeleteAccount", {"DELETE"}).error, "Ardun is locked: enter your PIN");
  EXPECT_EQ(Call("ReportError", {"x"}).error, "Ardun is locked: enter your PIN");
  ASSERT_EQ(Call("Unlock", {"1234"}).error, "");
  // Sign-in has already emitted "cloud:changed"; clearing the events makes sure the one found
  // below comes from the deletion.
  events_.Clear();
  ASSERT_EQ(Call("CloudDeleteAccount", {"DELETE"}).error, "");
  EXPECT_TRUE(Call("CloudStatus").result["user"].is_null());
  EXPECT_EQ(Audit(*app_->DB)[0].action, "cloud-delete-account");
  EXPECT_THAT(events_.Names(), ::testing::Contains("cloud:changed"));
}

TEST_F(AccountTest, SignOutMarksOfflineAndWorksWithoutAConnection) {
  SignIn();
  ASSERT_EQ(Call("CloudSignOut").error, "");
  EXPECT_EQ(project.Rows("devices")[0]["online"], false);
  EXPECT_FALSE(app_->Vault->Has("cloud.refresh"));

  // The helper expects exactly one device row, so this also shows that signing in again reuses the
  // row.
  SignIn();
  project.Stop();
  clock_.Advance(std::chrono::hours(2));
  // With the server gone the device cannot be marked offline, yet sign-out reports success and
  // removes the local token and user.
  ASSERT_EQ(Call("CloudSignOut").error, "");
  EXPECT_FALSE(app_->Vault->Has("cloud.refresh"));
  EXPECT_FALSE(app_->Vault->Has("cloud.user"));
  EXPECT_TRUE(Call("CloudStatus").result["user"].is_null());
}

TEST_F(AccountTest, PasswordSignInsTakeARateToken) {
  // Results are ignored because the calls merely use up the bucket. The password below is right,
  // so the refusal comes from the limiter, and the reset request draws on the same bucket.
  for (int i = 0; i < 10; ++i) (void)app_->sendRL.Allow("cloud-auth");
  EXPECT_EQ(Call("CloudSignIn", {"alice@example.com", "Passw0rd!"}).error,
            "security: rate_limited: too many requests, slow down a little");
  EXPECT_EQ(Call("CloudResetPassword", {"alice@example.com"}).error,
            "security: rate_limited: too many requests, slow down a little");
}

}  // namespace
}  // namespace ardun::app
