/*
 * Drives the connector methods by name through the bound API and then checks what they leave
 * behind: audit rows, the "connectors" event, the brain's skill text and the list itself. One test
 * follows a single skill from save through switching off to deletion, each step relying on the one
 * before. The others check that a locked app refuses all four methods and that the health list has
 * an entry for connectors.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/api.h"
#include "app/api_test_util.h"

namespace ardun::app {
namespace {

class ConnectorAPITest : public APIFixture {
 protected:
};

TEST_F(ConnectorAPITest, SaveAuditsTheOutcomeAndReachesThePagesAndTheBrain) {
  Json skill = {{"name", "Tone"},  {"type", "skill"},
                {"enabled", true}, {"config", {{"instructions", "Be brief."}}},
                {"status", "ok"},  {"hasSecret", true}};
  Reply saved = Call("ConnectorSave", {skill, "tok-1"});
  ASSERT_EQ(saved.error, "");
  EXPECT_EQ(saved.result["status"], "ok");
  EXPECT_EQ(saved.result["hasSecret"], true);
  EXPECT_EQ(saved.result["tools"], Json::array());
  auto rows = Audit(*app_->DB);
  ASSERT_FALSE(rows.empty());
  // Index 0 is the latest row: the same index is read again below for the second save.
  EXPECT_EQ(rows[0].actor, "user");
  EXPECT_EQ(rows[0].action, "connector-save");
  EXPECT_EQ(rows[0].detail, "skill:Tone");
  EXPECT_EQ(rows[0].outcome, "ok");

  bool listed = false;
  for (const auto& [name, payload] : events_.All()) {
    // The event carries the whole list, so one saved connector means an array of one.
    if (name == "connectors" && payload.is_array() && payload.size() == 1) listed = true;
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(app_->brainSettings().Skills, "## Tone\nBe brief.\n");

  // A refused save must still be audited, with the reason in the outcome.
  Reply bad = Call("ConnectorSave", {Json{{"name", "R"}, {"type", "robot"}}, ""});
  EXPECT_EQ(bad.error, "unknown connector type \"robot\"");
  rows = Audit(*app_->DB);
  EXPECT_EQ(rows[0].detail, "robot:R");
  EXPECT_EQ(rows[0].outcome, "failed: unknown connector type \"robot\"");

  const std::string id = saved.result["id"];
  Reply off = Call("ConnectorToggle", {id, false});
  ASSERT_EQ(off.error, "");
  EXPECT_EQ(off.result["status"], "off");
  // A connector that is off stays listed but adds nothing to the brain's instructions.
  EXPECT_EQ(app_->brainSettings().Skills, "");
  EXPECT_EQ(Call("ConnectorsList", Json::array()).result.size(), 1u);
  EXPECT_EQ(Call("ConnectorDelete", {id}).error, "");
  // Deleting is not repeatable: the second call for the same id is an error.
  EXPECT_EQ(Call("ConnectorDelete", {id}).error, "connector not found");
  EXPECT_EQ(Call("ConnectorsList", Json::array()).result, Json::array());
}

TEST_F(ConnectorAPITest, LockedRefusesEveryConnectorMethod) {
  ASSERT_EQ(Call("SetPIN", {"", "1234"}).error, "");
  ASSERT_TRUE(app_->Lock());
  const std::string locked = "Ardun is locked: enter your PIN";
  EXPECT_EQ(Call("ConnectorsList", Json::array()).error, locked);
  EXPECT_EQ(Call("ConnectorSave", {Json{{"name", "T"}, {"type", "skill"}}, ""}).error, locked);
  // No connector has this id, so getting the lock error shows that the lock is checked before the
  // lookup.
  EXPECT_EQ(Call("ConnectorDelete", {"conn_x"}).error, locked);
  EXPECT_EQ(Call("ConnectorToggle", {"conn_x", true}).error, locked);
}

TEST_F(ConnectorAPITest, HealthWatchesTheConnectors) {
  bool found = false;
  for (const auto& h : app_->Health()) found = found || h.name == "connectors";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace ardun::app
