/*
 * Drives the settings reactions through a real App: each test saves or patches the settings and
 * then inspects what followed in the provider registry, the reply cache, the brain's settings, the
 * autostart flag or the audit log. Provider changes are detected by object identity, since a new
 * registration puts a new object under the same id. The last test stands apart and checks
 * ReducedSettings as a plain function on JSON.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "app/app_test_util.h"

namespace ardun::app {
namespace {

using ::testing::ElementsAre;

class ReactionsTest : public AppTest {
 protected:
  // The provider objects currently registered, by id.
  std::map<std::string, const providers::Provider*> Registered(App& a) {
    // The raw pointers serve as identities to compare before and after a save; they own nothing.
    std::map<std::string, const providers::Provider*> out;
    for (const auto& p : a.Reg->List()) out[p->ID()] = p.get();
    return out;
  }
  void FillCache(App& a) {
    providers::ChatResult r;
    r.Provider = "openai";
    a.Router.Cache->Put("k", r);
  }
};

TEST_F(ReactionsTest, AnUnchangedSaveRegistersNothingAndKeepsTheCache) {
  App& a = Make();
  auto before = Registered(a);
  FillCache(a);
  // Writes back the record just read, so the reaction runs with nothing to change.
  ASSERT_TRUE(a.Settings->Set(a.Settings->Get()).has_value());
  EXPECT_EQ(Registered(a), before);
  EXPECT_EQ(a.Router.Cache->Len(), 1);
}

TEST_F(ReactionsTest, AChangedBaseURLReregistersThatProviderAloneAndEmptiesTheCache) {
  App& a = Make();
  auto before = Registered(a);
  FillCache(a);
  ASSERT_TRUE(
      a.Settings
          ->Patch(R"({"providers":{"ollama":{"enabled":true,"baseUrl":"http://127.0.0.1:9"}}})")
          .has_value());
  auto after = Registered(a);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [id, p] : after) {
    if (id == "ollama") {
      EXPECT_NE(p, before[id]);
    } else {
      // The other providers must keep their very objects, which shows that one changed entry does
      // not rebuild the rest.
      EXPECT_EQ(p, before[id]) << id;
    }
  }
  EXPECT_EQ(a.Reg->Get("ollama")->Config().BaseURL, "http://127.0.0.1:9");
  EXPECT_EQ(a.Router.Cache->Len(), 0);
  EXPECT_EQ(events_.Names().back(), "settings");
}

TEST_F(ReactionsTest, AKeyInTheVaultEnablesAProviderWithoutASettingsEntry) {
  App& a = Make();
  ASSERT_FALSE(a.Reg->Get("openai")->Config().Enabled);
  ASSERT_TRUE(a.Vault->Set("provider:openai", "sk-test-0123456789").has_value());
  // The name has nothing to do with providers; the patch is there to run the settings reaction,
  // which asks the vault again.
  ASSERT_TRUE(a.Settings->Patch(R"({"userName":"Ziz"})").has_value());
  auto c = a.Reg->Get("openai")->Config();
  EXPECT_TRUE(c.Enabled);
  EXPECT_TRUE(c.HasKey);
  ASSERT_TRUE(a.Vault->Delete("provider:openai").has_value());
  ASSERT_TRUE(a.Settings->Patch(R"({"userName":"Zaz"})").has_value());
  // Losing the key disables the provider but leaves it registered, so lookups by id still succeed.
  ASSERT_NE(a.Reg->Get("openai"), nullptr);
  EXPECT_FALSE(a.Reg->Get("openai")->Config().Enabled);
  EXPECT_FALSE(a.Reg->Get("openai")->Config().HasKey);
}

TEST_F(ReactionsTest, RacingChangesLeaveTheNewestConfigurationRegistered) {
  App& a = Make();
  auto save = [&](int who) {
    for (int i = 0; i < 20; ++i) {
      // The threads use separate ranges, 1100 to 1119 and 1200 to 1219, so a URL tells which save
      // it came from.
      std::string url = "http://127.0.0.1:" + std::to_string(1000 + who * 100 + i);
      auto r = a.Settings->Patch(R"({"providers":{"ollama":{"enabled":true,"baseUrl":")" + url +
                                 R"("}}})");
      ASSERT_TRUE(r.has_value());
    }
  };
  std::thread t1(save, 1), t2(save, 2);
  t1.join();
  t2.join();
  // Either thread may save last, so the expected URL is read from the stored record instead of
  // being fixed.
  EXPECT_EQ(a.Reg->Get("ollama")->Config().BaseURL,
            a.Settings->Get().providers.at("ollama").base_url);
}

TEST_F(ReactionsTest, BrainSettingsFollowTheCurrentRecord) {
  App& a = Make();
  ASSERT_TRUE(a.Settings
                  ->Patch(R"({"mode":"safe","style":"pro","userName":"Ziz","language":"de",)"
                          R"("memoryBudget":500,"briselUseLLM":true})")
                  .has_value());
  brain::Settings b = a.Brain->Settings();
  EXPECT_EQ(b.Mode, "safe");
  EXPECT_EQ(b.Style, "pro");
  // The patch leaves the assistant's name out, so this is the default.
  EXPECT_EQ(b.Persona.assistant_name, "Ardun");
  EXPECT_EQ(b.Persona.user_name, "Ziz");
  EXPECT_EQ(b.Persona.language, "de");
  EXPECT_EQ(b.MemoryBudget, 500);
  EXPECT_TRUE(b.BriselUseLLM);
  EXPECT_EQ(b.HistoryBudget, 3000);
  EXPECT_EQ(b.MaxSteps, 8);
  // brainSettings does not set a temperature, and Skills stays empty without connectors.
  EXPECT_FALSE(b.Temperature.has_value());
  EXPECT_EQ(b.Skills, "");
}

TEST_F(ReactionsTest, AutostartFollowsTheSettingAndAFailureIsAudited) {
  autostart_ = true;  // left by an earlier installation
  App& a = Make();
  a.Startup(Context::Background());
  EXPECT_TRUE(a.Settings->Get().start_with_os);  // adopted on the first run
  EXPECT_TRUE(autostart_);

  ASSERT_TRUE(a.Settings->Patch(R"({"setupDone":true,"startWithOS":false})").has_value());
  EXPECT_FALSE(autostart_);

  autostart_fails_ = true;
  // The save itself succeeds although the autostart change fails; the failure shows up in the
  // audit row alone.
  ASSERT_TRUE(a.Settings->Patch(R"({"startWithOS":true})").has_value());
  auto rows = Audit(*a.DB);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].actor + " " + rows[0].action + " " + rows[0].detail + " " + rows[0].outcome,
            "system autostart error autostart folder is read-only");
}

// Zeroed fields keep their JSON type: true becomes false, "Ziz" an empty string, 47621 becomes 0
// and an object becomes {}. The page can thus read the reduced record like the full one.
TEST(ReducedSettingsTest, KeepsTheLockScreenFieldsAndZeroesTheRest) {
  Json full = {{"setupDone", true},       {"assistantName", "Mo"},
               {"volume", 0.4},           {"userName", "Ziz"},
               {"webhookPort", 47621},    {"router", {{"strategy", "fixed"}}},
               {"hotkeys", {{"a", "b"}}}, {"characterEnergy", 0.7}};
  EXPECT_EQ(ReducedSettings(full), (Json{{"setupDone", false},
                                         {"assistantName", "Mo"},
                                         {"volume", 0.4},
                                         {"userName", ""},
                                         {"webhookPort", 0},
                                         {"router", Json::object()},
                                         {"hotkeys", Json::object()},
                                         {"characterEnergy", 0.0}}));
}

}  // namespace
}  // namespace ardun::app
