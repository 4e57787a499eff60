/*
 * Checks the reply to Hotkeys by calling it by name through the method table and parsing the JSON.
 * The test reads the reply twice: on a fresh app, then with a failed shortcut and a dialogs object
 * set. The object's presence alone turns the global flag on, so its methods only return empty
 * text.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "app/api.h"
#include "app/api_test_util.h"

namespace ardun::app {
namespace {

class NoDialogs final : public Dialogs {
 public:
  Result<std::string> ChooseFile(std::string_view, std::string_view) override { return ""; }
  Result<std::string> ChooseFolder(std::string_view) override { return ""; }
  Result<std::string> SaveFile(std::string_view, std::string_view) override { return ""; }
};

class SettingsPagesAPITest : public APIFixture {
 protected:
  Json Hotkeys(std::string* error = nullptr) {
    auto r = table_->Call("Hotkeys", "[]");
    EXPECT_TRUE(r.has_value());
    if (error != nullptr) *error = r->error;
    return json::Parse(r->result).value_or(nullptr);
  }
};

TEST_F(SettingsPagesAPITest, HotkeysListsTheActionsDefaultsAndFailures) {
  Json info = Hotkeys();
  EXPECT_EQ(info["actions"],
            Json::parse(R"(["toggle","talk","look","quick","widget","stop","mute"])"));
  EXPECT_EQ(info["defaults"]["toggle"], "Ctrl+Alt+V");
  EXPECT_EQ(info["defaults"]["mute"], "Ctrl+Alt+M");
  EXPECT_EQ(info["defaults"].size(), 7u);
  EXPECT_EQ(info["failed"], Json::object());
  EXPECT_EQ(info["global"], false);

  app_->SetHotkeyFailures({{"look", "Ctrl+Alt+L"}});
  NoDialogs shell;
  app_->SetDialogs(&shell);
  info = Hotkeys();
  EXPECT_EQ(info["failed"], Json::parse(R"({"look":"Ctrl+Alt+L"})"));
  EXPECT_EQ(info["global"], true);
  // shell is a local, so the app must let go of its pointer before the test body ends.
  app_->SetDialogs(nullptr);
}

}  // namespace
}  // namespace ardun::app
