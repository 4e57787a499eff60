#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hub/hub_test_util.h"

namespace ardun::hub {
namespace {

using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(HubTest, PollingAdvancesTheOffsetAndHandsTextsToTheHub) {
  Make();
  hub_->StartTelegram();  // no token: nothing starts
  EXPECT_FALSE(hub_->Polling());
  ConfigureBoth();
  tg_.PushUpdates(ordered_json::array({
      fakes::FakeTelegram::TextUpdate(5, 111, "Ann", "hello"),
      ordered_json{{"update_id", 6}},  // no message
      ordered_json{{"update_id", 7},
                   {"message", {{"chat", {{"id", 111}}}, {"photo", ordered_json::array()}}}},
      fakes::FakeTelegram::TextUpdate(8, -100555, "", "group hi", "grp"),
  }));
  hub_->StartTelegram();
  hub_->StartTelegram();  // already running: no second poller
  EXPECT_TRUE(hub_->Polling());
  ASSERT_TRUE(Eventually([&] { return tg_.Offsets().size() >= 2; }));
  auto offsets = tg_.Offsets();
  EXPECT_EQ(offsets[0], 0);
  EXPECT_EQ(offsets[1], 9);

  auto ann = ByAddress("111");
  ASSERT_TRUE(ann.has_value());
  EXPECT_EQ(ann->Name, "Ann");
  EXPECT_TRUE(ann->Pending);
  auto grp = ByAddress("-100555");
  ASSERT_TRUE(grp.has_value());
  EXPECT_EQ(grp->Name, "grp");  // no first name: the user name
  EXPECT_EQ(hub_->List().size(), 2u);
  EXPECT_EQ(hub_->History(10)->size(), 2u);

  // Starting made a pairing code; the row shows the bot and the code.
  auto st = hub_->Status()[0];
  EXPECT_TRUE(st.Configured);
  EXPECT_TRUE(st.Polling);
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(st.Extra, "ardun_test_bot · pairing code " + hub_->PairCode());

  hub_->StopTelegram();
  EXPECT_FALSE(hub_->Polling());
  hub_->StopTelegram();  // none runs: nothing changes
  hub_->Close();         // joins the poller
  EXPECT_FALSE(hub_->Polling());
}

TEST_F(HubTest, AnotherBotTokenPollsFromTheStart) {
  Make();
  ConfigureBoth();
  tg_.PushUpdates(ordered_json::array({fakes::FakeTelegram::TextUpdate(40, 111, "Ann", "hello")}));
  hub_->StartTelegram();
  ASSERT_TRUE(Eventually([&] { return tg_.Offsets().size() >= 2; }));
  EXPECT_EQ(tg_.Offsets()[1], 41);
  // The offset of the second poll begun after saving `token`: the first may
  // have read it before the save.
  auto next_offset = [&](const std::string& token) -> std::optional<int64_t> {
    if (!hub_->Configure("telegram", token, "")) return std::nullopt;
    const size_t n = tg_.Offsets().size();
    if (!Eventually([&] { return tg_.Offsets().size() >= n + 2; })) return std::nullopt;
    return tg_.Offsets()[n + 1];
  };
  // The same token saved again keeps the place.
  EXPECT_EQ(next_offset(kBotToken), 41);
  // Another bot starts from its own first update.
  const std::string other = "2233445566:ZZyyXXwwVVuuTTssRRqqPPooNNmmLLkkJJh";
  tg_.AcceptToken(other);
  EXPECT_EQ(next_offset(other), 0);
  tg_.PushUpdates(ordered_json::array({fakes::FakeTelegram::TextUpdate(3, 222, "Bo", "hi")}));
  ASSERT_TRUE(Eventually([&] { return tg_.Offsets().back() == 4; }));
  EXPECT_TRUE(ByAddress("222").has_value());
}

TEST_F(HubTest, FailedPollsBackOffAndTheTokenNeverShows) {
  std::mutex mu;
  std::vector<int64_t> waits;
  Options o = Opts();
  // No real sleeps: the pauses are recorded and the tenth ends the poller.
  o.wait = [&](const Context&, std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    waits.push_back(d.count() / 1000);
    return waits.size() < 10;
  };
  Make(o);
  ConfigureBoth();
  const std::string leaked = std::string("Bad Gateway for bot") + kBotToken + " at edge";
  for (int i = 0; i < 8; ++i) tg_.PushFailure(502, leaked);
  tg_.PushUpdates(ordered_json::array({fakes::FakeTelegram::TextUpdate(30, 5, "Eve", "hey")}));
  tg_.PushFailure(500, "Internal Server Error");
  tg_.PushFailure(401, "Unauthorized " + std::string(kBotToken));
  hub_->StartTelegram();
  ASSERT_TRUE(Eventually([&] { return !hub_->Polling(); }));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(waits, ElementsAre(1, 2, 4, 8, 16, 32, 64, 64, 1, 2));
  }
  auto st = hub_->Status()[0];
  EXPECT_THAT(st.Error, HasSubstr("HTTP 401"));
  EXPECT_THAT(st.Error, HasSubstr("Unauthorized «token»"));
  EXPECT_THAT(st.Error, Not(HasSubstr(kBotToken)));
  // The good poll in between advanced the offset and delivered its message.
  EXPECT_TRUE(ByAddress("5").has_value());
  EXPECT_EQ(tg_.Offsets().back(), 31);
}

TEST_F(HubTest, PairingOverTelegramAnswersAndRepliesComeBack) {
  Make();
  ConfigureBoth();
  hub_->OnIncoming = [](const Context&, const Contact&,
                        const std::string& text) -> Result<std::string> { return "echo: " + text; };
  hub_->StartTelegram();
  ASSERT_TRUE(Eventually([&] { return !tg_.Offsets().empty(); }));
  const std::string code = hub_->PairCode();
  tg_.PushUpdates(
      ordered_json::array({fakes::FakeTelegram::TextUpdate(1, 321, "Zoe", "pair code " + code)}));
  ASSERT_TRUE(tg_.WaitSent(1));
  EXPECT_EQ(tg_.Sent()[0]["chat_id"], "321");
  EXPECT_EQ(tg_.Sent()[0]["text"], std::string(kPairDone));
  auto zoe = ByAddress("321");
  ASSERT_TRUE(zoe.has_value());
  EXPECT_FALSE(zoe->Pending);
  EXPECT_TRUE(zoe->AutoReply);

  tg_.PushUpdates(ordered_json::array({fakes::FakeTelegram::TextUpdate(2, 321, "Zoe", "hi")}));
  ASSERT_TRUE(tg_.WaitSent(2));
  EXPECT_EQ(tg_.Sent()[1]["text"], "echo: hi");
  ASSERT_TRUE(Eventually([&] { return hub_->History(10)->size() == 4; }));
  auto h = hub_->History(10);  // pairing in, pairing answer out, hi in, echo out
  EXPECT_EQ((*h)[0].Text, "echo: hi");
  EXPECT_EQ((*h)[3].Dir, "in");
}

}  // namespace
}  // namespace ardun::hub
