// The facade's health, dashboard and desktop methods over a real App.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/api.h"
#include "app/api_test_util.h"
#include "base/encoding.h"
#include "platform/cursor.h"

namespace ardun::app {
namespace {

// Records the cursor theme the desktop is told to use.
class RecordingCursorDesktop final : public platform::CursorDesktop {
 public:
  // Logs "select " plus the name and reports success, so a test can read from calls which themes
  // were asked for and in what order.
  Status SelectTheme(std::string_view name) override {
    calls.push_back("select " + std::string(name));
    return Ok();
  }
  Status ResetTheme() override {
    calls.push_back("reset");
    return Ok();
  }
  std::vector<std::string> calls;
};

class SystemAPITest : public APIFixture {
 protected:
  // Runs AppTest::SetUp itself and then MakeAPI, because the options have to be filled in before
  // MakeAPI takes them by move; app_ is touched only after that. helper_dir names a folder this
  // fixture does not create.
  void SetUp() override {
    AppTest::SetUp();
    Options o = TestOptions();
    o.helper_dir = root_ + "/no-helpers";
    o.cursor_desktop = cursor_;
    MakeAPI(std::move(o));
    app_->showNotify = [](const std::string&, const std::string&) {};
  }
  // Built with the fixture, so it exists before SetUp passes it on; the options share it, which
  // lets the tests read the calls the app made.
  std::shared_ptr<RecordingCursorDesktop> cursor_ = std::make_shared<RecordingCursorDesktop>();
};

TEST_F(SystemAPITest, CursorSystemRestoresAndRefusesWhatIsNoPNG) {
  EXPECT_EQ(Call("CursorSystem", {false}).error, "");
  EXPECT_EQ(cursor_->calls, std::vector<std::string>{"reset"});

  const struct {
    const char* cursor;
    std::string custom;
    const char* error;
  } cases[] = {
      {"neon", "", "pick a PNG cursor image first — the built-in schemes apply inside Ardun only"},
      {"custom", "data:image/gif;base64,R0lGOD",
       "pick a PNG cursor image first — the built-in schemes apply inside Ardun only"},
      {"custom", "data:image/png;base64,", "the custom cursor image could not be decoded"},
      {"custom", "data:image/png;base64," + encoding::Base64Encode("not a picture"),
       "the file is not a readable PNG image"},
  };
  for (const auto& c : cases) {
    // CursorSystem is given only a flag, so each case first stores its cursor and image in the
    // settings.
    ASSERT_EQ(Call("UpdateSettings", Json::array({{{"cursor", c.cursor}, {"cursorCustom", c.custom}}}))
                  .error,
              "")
        << c.cursor;
    EXPECT_EQ(Call("CursorSystem", {true}).error, c.error) << c.custom;
  }
  // Still just the reset from the first call: the four refusals neither reached SelectTheme nor
  // left a cursor file in the data folder.
  EXPECT_EQ(cursor_->calls.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(app_->DataDir + "/cursors/ardun.cur"));
}

TEST_F(SystemAPITest, DashboardCountsRulesAndZizoRiri) {
  Json rule = {{"name", "lights"},
               {"enabled", true},
               {"trigger", {{"type", "voice"}, {"phrase", "lights on"}}},
               {"actions", Json::array({{{"type", "notify"}, {"title", "Lights"}}})}};
  ASSERT_EQ(Call("RuleSave", Json::array({rule})).error, "");
  // One bee is saved stopped and one started, so the two counts below have to differ: 2 bees, 1
  // running.
  for (bool start : {false, true}) {
    Json bee = {{"name", start ? "Inbox" : "Digest"}, {"task", "check mail"},
                {"intervalSec", 3600}, {"start", start}};
    ASSERT_EQ(Call("BeeSave", Json::array({bee})).error, "");
  }
  auto dash = Call("Dashboard");
  ASSERT_EQ(dash.error, "");
  EXPECT_EQ(dash.result["rules"], 1);
  EXPECT_EQ(dash.result["bees"], 2);
  EXPECT_EQ(dash.result["beesRunning"], 1);
}

TEST_F(SystemAPITest, HealthListsTheWatchedComponents) {
  Reply rows = Call("Health");
  ASSERT_EQ(rows.error, "");
  ASSERT_TRUE(rows.result.is_array());
  std::vector<std::string> names;
  for (const Json& row : rows.result) names.push_back(row.value("name", ""));
  EXPECT_NE(std::find(names.begin(), names.end(), "database"), names.end());
  Reply healed = Call("HealAll");
  ASSERT_EQ(healed.error, "");
  // HealAll answers with as many rows as Health, so the two sizes have to match.
  EXPECT_EQ(healed.result.size(), rows.result.size());
}

}  // namespace
}  // namespace ardun::app
