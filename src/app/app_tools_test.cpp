// The core's own tools, the camera look, and the spoken camera and finger-drag
// commands.
#include "app/app_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/api_test_util.h"
#include "app/services/screen/camera.h"
#include "app/services/screen/hand.h"
#include "model_fakes.h"
#include "tools/fake_approver.h"
#include "voice/listener.h"

namespace ardun::app {
namespace {

using ::testing::HasSubstr;

class AppToolsTest : public APIFixture {
 protected:
  // Goes through the registry instead of calling the handler, so approvals and the other checks
  // run first, as they do for a real chat request.
  tools::Outcome Tool(std::string_view name, Json args) {
    return app_->Tools->Execute(Context::Background(), name, tools::Args(std::move(args)),
                                {.mode = "act", .source = "chat", .approver = &approver_});
  }
  // Keeps the requests it was asked about, so tests can read the summary and target shown on the
  // card.
  tools::FakeApprover approver_;
};

TEST_F(AppToolsTest, MemoryToolsStoreWithAKnownKindAndRecallBestFirst) {
  // Finding nothing counts as success with a message, not as an error.
  auto none = Tool("memory.recall", {{"query", "zeppelin"}});
  ASSERT_FALSE(none.failed()) << none.error->message();
  EXPECT_EQ(none.result.output, "No matching memories.");

  // "Fact" with a capital is not a known kind, so the handler falls back to "fact"; had it been
  // accepted, the output would repeat the capital.
  auto fact =
      Tool("memory.remember", {{"content", "The user's cat is called Miso"}, {"kind", "Fact"}});
  ASSERT_FALSE(fact.failed()) << fact.error->message();
  EXPECT_EQ(fact.result.output, "Remembered (fact)");
  ASSERT_TRUE(fact.result.data.contains("id"));
  auto pref =
      Tool("memory.remember", {{"content", "Prefers tea to coffee"}, {"kind", "preference"}});
  ASSERT_FALSE(pref.failed());
  EXPECT_EQ(pref.result.output, "Remembered (preference)");
  // The handler passes the content on unchecked, so this refusal of blank text comes from
  // Remember.
  auto empty = Tool("memory.remember", {{"content", "   "}});
  ASSERT_TRUE(empty.failed());

  auto recall = Tool("memory.recall", {{"query", "cat Miso"}});
  ASSERT_FALSE(recall.failed());
  // Matches the start alone: the best hit must be first, while weaker ones may follow it.
  EXPECT_THAT(recall.result.output,
              ::testing::StartsWith("- [fact] The user's cat is called Miso\n"));
}

TEST_F(AppToolsTest, BeesCreateAdjustsTheIntervalButShowsItAsAsked) {
  // The text "15" is read as a number and gives 15 * 60 = 900 seconds. 0 is raised to 1 minute, so
  // 60 seconds, yet the card still says 0 because it is built from the raw arguments. The null
  // case uses the default of 30 minutes, 1800 seconds.
  const struct {
    Json every;
    int64_t seconds;
    std::string summary;
  } cases[] = {{"15", 900, "Create Rero-Dod \"Tea\" every 15 min"},
               {0, 60, "Create Rero-Dod \"Tea\" every 0 min"},
               {nullptr, 1800, "Create Rero-Dod \"Tea\" every 30 min"}};
  for (const auto& c : cases) {
    Json args = {{"name", "Tea"}, {"task", "remind me to drink tea"}};
    // Null stands for leaving the argument out, not for sending a null.
    if (!c.every.is_null()) args["everyMinutes"] = c.every;
    auto made = Tool("bees.create", args);
    ASSERT_FALSE(made.failed()) << made.error->message();
    EXPECT_EQ(made.result.output, "Rero-Dod \"Tea\" is buzzing");
    EXPECT_EQ(approver_.Requests().back().summary, c.summary);
    EXPECT_EQ(approver_.Requests().back().target, "Tea");
    auto bees = Call("BeesList").result;
    ASSERT_FALSE(bees.empty());
    bool found = false;
    // Helpers from earlier rounds are still in the list, so the whole list is searched for the
    // expected interval.
    for (const auto& b : bees) found = found || b["intervalSec"] == c.seconds;
    EXPECT_TRUE(found) << c.every;
  }
  // A number of minutes too large for the page is refused, never wrapped
  // round into a short interval.
  const size_t before = Call("BeesList").result.size();
  // The limit is 7 * 24 * 60 = 10080 minutes, so 10081 is the first value refused.
  // 153722867280912931 is the smallest count whose product with 60 no longer fits in int64_t:
  // 9223372036854775860 is 53 above the maximum. The handler therefore compares minutes before it
  // multiplies.
  for (Json every :
       {Json(10081), Json(std::to_string(INT64_MAX / 60 + 1)), Json("153722867280912931")}) {
    auto made =
        Tool("bees.create", {{"name", "Tea"}, {"task", "drink tea"}, {"everyMinutes", every}});
    ASSERT_TRUE(made.failed()) << every;
    EXPECT_EQ(made.error->message(), "interval must be between 30 seconds and 7 days");
  }
  // A refused request must not leave a helper behind.
  EXPECT_EQ(Call("BeesList").result.size(), before);
  for (const auto& b : Call("BeesList").result) (void)Call("BeeAction", {b["id"], "remove"});
}

TEST_F(AppToolsTest, AutomationTriggerWithoutListenersReportsZero) {
  auto r = Tool("automation.trigger", {{"event", "nobody-listens"}});
  ASSERT_FALSE(r.failed()) << r.error->message();
  // Zero matching rules is a success. Without an engine the tool would fail with "automation
  // unavailable", so this also shows that the engine is there.
  EXPECT_EQ(r.result.output, "Triggered 0 rule(s)");
}

TEST(DescribeMessagingSend, ShortensLongTextsOnTheCard) {
  std::string text(200, 'a');
  auto d =
      DescribeMessagingSend(tools::Args({{"channel", "telegram"}, {"to", "Ana"}, {"text", text}}));
  // 200 characters exceed the limit of 120, so 119 are kept and the ellipsis becomes the 120th.
  EXPECT_EQ(d.summary, "Send telegram message to Ana: \"" + std::string(119, 'a') + "…\"");
  EXPECT_EQ(d.target, "Ana");
  // "é" takes two bytes in UTF-8, so this text has 121 bytes but 120 code points. A limit counted
  // in bytes would cut it.
  std::string exact = std::string(119, 'b') + "é";  // 120 code points stay whole
  d = DescribeMessagingSend(tools::Args({{"channel", "whatsapp"}, {"to", "Bo"}, {"text", exact}}));
  EXPECT_EQ(d.summary, "Send whatsapp message to Bo: \"" + exact + "\"");
}

TEST(Intents, SpokenCameraCommands) {
  // An empty kind means the text is no camera command. "don't" must switch off with the plain
  // apostrophe as well as the typographic one, written here as its UTF-8 bytes. A "stop" somewhere
  // in the sentence does not decide alone: "check my webcam and stop" is still a look.
  const struct {
    const char* text;
    const char* kind;
    bool on;
  } cases[] = {
      {"start the live camera", "live", true},
      {"turn off the live camera", "live", false},
      {"don't watch me on the webcam", "live", false},
      {"don\xE2\x80\x99t watch me on the webcam", "live", false},
      {"stop the camera", "live", false},
      {"look at my camera", "look", true},
      {"check my webcam and stop", "look", true},
      {"Use the WEBCAM", "look", true},
      {"turn on real-time camera", "live", true},
      {"what camera do I have", "", false},
      {"look at my screen", "", false},
      {"cameras are great", "", false},
  };
  for (const auto& c : cases) {
    CameraIntent got = cameraIntent(c.text);
    EXPECT_EQ(got.kind, c.kind) << c.text;
    EXPECT_EQ(got.on, c.on) << c.text;
  }
}

TEST(Intents, SpokenFingerDragCommands) {
  // `matched` is separate from `on` because a command to switch off is still a command: "stop hand
  // tracking" gives true and false, while a mere question gives false for both.
  const struct {
    const char* text;
    bool matched, on;
  } cases[] = {
      {"start finger drag", true, true},
      {"stop hand tracking", true, false},
      {"don't use gesture control", true, false},
      {"don\xE2\x80\x99t use gesture control", true, false},
      {"please turn on the hand mouse", true, true},
      {"Enable fingerdrag", true, true},
      {"turn hand-control off", true, false},
      {"what is finger drag", false, false},
      {"start the hand", false, false},
  };
  for (const auto& c : cases) {
    FingerIntent got = fingerIntent(c.text);
    EXPECT_EQ(got.matched, c.matched) << c.text;
    EXPECT_EQ(got.on, c.on) << c.text;
  }
}

TEST_F(AppToolsTest, SpokenCameraAndFingerCommandsBecomeEventsForThePage) {
  events_.Clear();
  voice::Event e;
  e.type = "command";
  e.text = "turn off the live camera";
  app_->onVoice(e);
  e.text = "start finger drag";
  app_->onVoice(e);
  // Other events are ignored, but "brain:start" is kept on purpose: if a command were also handed
  // to the brain as a question, the size check below would fail.
  std::vector<std::pair<std::string, Json>> got;
  for (const auto& [name, payload] : events_.All()) {
    if (name == "camera" || name == "fingerdrag" || name == "brain:start")
      got.emplace_back(name, payload);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      got[0],
      std::make_pair(std::string("camera"),
                     Json{{"kind", "live"}, {"on", false}, {"text", "turn off the live camera"}}));
  // Unlike the camera event, this one carries no text, just the new state.
  EXPECT_EQ(got[1], std::make_pair(std::string("fingerdrag"), Json{{"on", true}}));
}

TEST_F(AppToolsTest, CameraLookChecksTheFrameAndSendsTheQuestion) {
  fakes::FakeModelServer fake(fakes::Protocol::kOllama);
  ASSERT_TRUE(fake.Start());
  // Points the provider at the local fake server, so the looks below get a fixed answer.
  Json entry = {{"enabled", true}, {"baseUrl", fake.BaseURL()}, {"defaultModel", "fake-model"}};
  ASSERT_EQ(Call("UpdateSettings", Json::array({{{"providers", {{"ollama", entry}}}}})).error, "");

  const std::string prefix = "data:image/jpeg;base64,";
  // The limit of 8 MiB, 8388608 bytes, covers the whole data URL. The prefix takes 23 of them,
  // which leaves 8388585 for the picture; one more "A" is refused.
  std::string biggest = prefix + std::string((8u << 20) - prefix.size(), 'A');
  EXPECT_EQ(Call("CameraLook", {"hi", "", biggest + "A"}).error, "invalid camera frame");
  EXPECT_EQ(Call("CameraLook", {"hi", "", "data:text/plain;base64,aGk="}).error,
            "invalid camera frame");
  EXPECT_EQ(Call("CameraLook", {"hi", "", ""}).error, "invalid camera frame");
  // The largest frame passes the check (the model's answer does not matter here).
  EXPECT_NE(Call("CameraLook", {"hi", "", biggest}).error, "invalid camera frame");

  const std::string frame = prefix + "/9j/4AAQ";
  // A question of nothing but spaces is replaced by the default one, which the audit row below
  // shows.
  Reply r = Call("CameraLook", {"  ", "", frame});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.result["text"], "Hello, world!");
  Reply two = Call("CameraLook", {"What is this?\nBe brief.", "", frame});
  ASSERT_EQ(two.error, "");

  std::vector<std::string> details;
  for (const auto& row : Audit(*app_->DB)) {
    if (row.action == "camera") details.push_back(row.detail);
  }
  ASSERT_GE(details.size(), 3u);
  const std::string def =
      "This is a live frame from my webcam. Identify what you see, then tell me what to do about "
      "it — short and practical.";
  // Counts bytes, with the dash taking three; the default question therefore stands in the audit
  // detail at its full length.
  EXPECT_EQ(def.size(), 117u);
  // Just the first line of the two-line question reaches the audit detail, while the model
  // receives both lines.
  EXPECT_EQ(details[0], "What is this?");  // newest first
  EXPECT_EQ(details[1], def);
  // The model got the question whole, with the frame attached (this fake model cannot see
  // pictures, so the brain says so instead of sending it).
  std::string last;
  // Keeps the last matching request, since the question may appear in more than one.
  for (const auto& req : fake.server().Requests()) {
    if (req.body.find("What is this?") != std::string::npos) last = req.body;
  }
  // The body is raw JSON, so the line break appears as a backslash followed by "n".
  EXPECT_THAT(last, HasSubstr("What is this?\\nBe brief."));
  EXPECT_THAT(last, HasSubstr("The user attached a picture"));

  ASSERT_EQ(Call("SetPIN", {"", "1234"}).error, "");
  ASSERT_TRUE(app_->Lock());
  // The same frame was accepted above, so this error can come from nothing but the lock.
  EXPECT_EQ(Call("CameraLook", {"hi", "", frame}).error, ErrLocked().message());
}

}  // namespace
}  // namespace ardun::app
