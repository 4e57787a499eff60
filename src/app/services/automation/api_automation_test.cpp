// The facade's automation methods over a real App.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/api.h"
#include "app/api_test_util.h"
#include "automation/engine.h"
#include "base/text.h"

namespace ardun::app {
namespace {

class AutomationAPITest : public APIFixture {
 protected:
  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value; after a
  // failed save the test carries on with whatever result came back.
  Json SaveRule(const Json& rule) {
    Reply r = Call("RuleSave", Json::array({rule}));
    EXPECT_EQ(r.error, "");
    return r.result;
  }
};

// The title holds a template, so a run shows whether {{trigger}} was filled in.
const Json kNotify = Json::array({{{"type", "notify"}, {"title", "Hi {{trigger}}"}}});

TEST_F(AutomationAPITest, RulesListShowsWebhookAddressesOnly) {
  Json hook =
      SaveRule({{"name", "hook"}, {"trigger", {{"type", "webhook"}}}, {"actions", kNotify}});
  // Without this step both rules would carry the same time on the fake clock, and the indexes
  // below could not rely on their order.
  clock_.Advance(std::chrono::milliseconds(1));  // the list is ordered by creation
  SaveRule(
      {{"name", "tick"}, {"trigger", {{"type", "time"}, {"every", 60}}}, {"actions", kNotify}});
  Reply list = Call("RulesList");
  ASSERT_EQ(list.error, "");
  ASSERT_EQ(list.result.size(), 2u);
  // The port is 0 because this test has not started the webhook server; the address is built all
  // the same.
  EXPECT_EQ(list.result[0]["webhookUrl"],
            "http://127.0.0.1:0/hook/" + hook["id"].get<std::string>());
  EXPECT_EQ(list.result[0]["trigger"]["token"], hook["trigger"]["token"]);
  EXPECT_FALSE(list.result[1].contains("webhookUrl"));
  // The rule was saved without a mode, so this pins "safe" as the default.
  EXPECT_EQ(list.result[1]["mode"], "safe");
}

// The rule is disabled on purpose: running it by hand must work regardless of the enabled flag.
TEST_F(AutomationAPITest, RuleRunRunsByHandAndReportsTheRun) {
  Json r = SaveRule({{"name", "manual"},
                     {"enabled", false},
                     {"trigger", {{"type", "manual"}}},
                     {"actions", Json::array({{{"type", "tool"}, {"tool", "time.now"}},
                                              {{"type", "notify"}, {"title", "{{trigger}}"}}})}});
  const std::string id = r["id"];
  Reply run = Call("RuleRun", {id});
  EXPECT_EQ(run.error, "");
  // The log has one numbered line for each action, in order. The first is matched only by its
  // prefix because the tool's output contains the time.
  auto lines = text::Split(run.result.get<std::string>(), "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("1. tool: ")) << lines[0];
  EXPECT_EQ(lines[1], "2. notify: notified");
  bool reported = false, notified = false;
  // The events are read without waiting, since RuleRun returns only after the run is over.
  for (const auto& [name, payload] : events_.All()) {
    if (name == "automation:run") {
      reported = true;
      EXPECT_EQ(payload["ok"], true);
      EXPECT_EQ(payload["rule"]["runs"], 1);
    }
    // The title was "{{trigger}}", so "manual" shows that the payload RuleRun passes in reached
    // the template.
    if (name == "notify") notified = payload["title"] == "manual";
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(notified);
  EXPECT_EQ(Call("RuleRun", {"rule_none"}).error, "rule not found");
  EXPECT_EQ(Call("RuleEnable", {id, true}).result["enabled"], true);
  EXPECT_EQ(Call("RuleDelete", {id}).error, "");
  // The second delete finds nothing, which shows that the first one really removed the rule.
  EXPECT_EQ(Call("RuleDelete", {id}).error, "rule not found");
}

TEST_F(AutomationAPITest, EmitEventChecksTheNameAndCountsRules) {
  // An empty name falls below the minimum length of 1, so only the presence of an error is
  // checked, not its wording.
  EXPECT_NE(Call("EmitEvent", {"", Json::object()}).error, "");
  EXPECT_EQ(Call("EmitEvent", {"nobody", Json::object()}).result, 0);
  SaveRule({{"name", "ev"},
            {"enabled", true},
            {"trigger", {{"type", "event"}, {"event", "door"}}},
            {"actions", kNotify}});
  // The rule listens for "door" and the event is "Door", so the match must ignore case.
  EXPECT_EQ(Call("EmitEvent", {"Door", {{"who", "me"}}}).result, 1);
  // The count can come back before the matched rule has finished, so the run event is awaited
  // instead of read once.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& [name, p] : events_.All()) {
      if (name == "automation:run") return true;
    }
    return false;
  }));
}

// RuleSave, RuleDelete, RuleEnable and RuleRun are called here without their arguments and must
// still answer with the lock message, so the refusal has to come before the arguments are
// examined.
TEST_F(AutomationAPITest, LockedRefusesEveryRuleMethod) {
  ASSERT_EQ(Call("SetPIN", {"", "1234"}).error, "");
  ASSERT_TRUE(app_->Lock());
  for (const char* m : {"RulesList", "RuleSave", "RuleDelete", "RuleEnable", "RuleRun"}) {
    EXPECT_EQ(Call(m).error, "Ardun is locked: enter your PIN") << m;
  }
  EXPECT_EQ(Call("EmitEvent", {"x", Json::object()}).error, "Ardun is locked: enter your PIN");
}

TEST_F(AutomationAPITest, StartupServesWebhooksAndShutdownStopsThem) {
  app_->Startup(Context::Background());
  EXPECT_TRUE(app_->Auto->Alive());
  // The port is read while the server runs, since it goes back to 0 after Shutdown.
  const int port = app_->Hooks->Port();
  EXPECT_GT(port, 0);
  Json hook =
      SaveRule({{"name", "hook"}, {"trigger", {{"type", "webhook"}}}, {"actions", kNotify}});
  EXPECT_EQ(Call("RulesList").result[0]["webhookUrl"],
            "http://127.0.0.1:" + std::to_string(port) + "/hook/" + hook["id"].get<std::string>());
  app_->Shutdown();
  EXPECT_FALSE(app_->Auto->Alive());
  EXPECT_EQ(app_->Hooks->Port(), 0);
}

// Another program on the configured webhook port: the server moves to a free
// port, says so, and the page's addresses name the port now in use.
TEST_F(AutomationAPITest, ATakenWebhookPortMovesWithANotice) {
  // The address is zeroed, so bind is asked for port 0 and the kernel picks a free one;
  // getsockname then tells which. This avoids a fixed port that might be busy on the test machine.
  const int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(squatter, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(squatter, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(squatter, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int taken = ntohs(addr.sin_port);

  // Start must succeed although the port is taken; moving to another port is not a failure.
  ASSERT_TRUE(app_->Hooks->Start(taken));
  const int port = app_->Hooks->Port();
  EXPECT_GT(port, 0);
  EXPECT_NE(port, taken);
  // If no matching event arrives, the notice stays null and the comparison below fails with a
  // readable message instead of crashing.
  Json notice;
  for (const auto& [name, payload] : events_.All()) {
    if (name == "notify" && payload["title"] == "Webhook address changed") notice = payload;
  }
  EXPECT_EQ(notice["body"], "Port " + std::to_string(taken) +
                                " is in use by another program, so automation webhooks now listen "
                                "on 127.0.0.1:" +
                                std::to_string(port) +
                                ". Give the services that call your rules the new addresses shown "
                                "on the Automations page.");
  Json hook =
      SaveRule({{"name", "hook"}, {"trigger", {{"type", "webhook"}}}, {"actions", kNotify}});
  EXPECT_EQ(Call("RulesList").result[0]["webhookUrl"],
            "http://127.0.0.1:" + std::to_string(port) + "/hook/" + hook["id"].get<std::string>());
  // The test started the server directly, without Startup, so it also stops it itself before
  // giving up the socket.
  app_->Hooks->Stop();
  ::close(squatter);
}

}  // namespace
}  // namespace ardun::app
