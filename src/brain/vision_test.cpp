/*
 * Runs Brain::prepareVision through its outcomes: the request passes unchanged, moves to a listed
 * model, moves to the hook's model, or loses its images. Each test builds a provider and a
 * request, then checks the returned plan, in most cases together with the events the brain
 * emitted. Events add up over a test, so the expected counts cover all calls made so far.
 */
#include <gtest/gtest.h>

#include "brain/brain.h"
#include "brain/test_util.h"

namespace ardun::brain {
namespace {

using testing::BrainTest;
using testing::SeeingProvider;

using VisionTest = BrainTest;

const std::string kImage = "data:image/png;base64,AA";

TEST_F(VisionTest, RequestsWithoutImagesOrWithASeeingModelPassUnchanged) {
  // The hook would offer another model, so a request that wrongly got past the early return would
  // set this flag.
  bool asked = false;
  brain_->VisionModel = [&](const Context&, std::string_view, std::string_view) {
    asked = true;
    return std::optional<std::string>("other");
  };
  auto p = Add("a");
  providers::ChatRequest plain = Ask("hi");
  plain.Model = "text-model";
  VisionPlan a = brain_->prepareVision(ctx_, *p, RouteTo("a", "text-model"), plain);
  EXPECT_FALSE(a.Dropped);
  EXPECT_EQ(a.Request.Model, "text-model");

  // Here an image is present, so only the model's name can let the request through unchanged.
  providers::ChatRequest seeing = Ask("look", {kImage});
  seeing.Model = "llava:7b";
  VisionPlan b = brain_->prepareVision(ctx_, *p, RouteTo("a", "llava:7b"), seeing);
  EXPECT_FALSE(b.Dropped);
  EXPECT_EQ(b.Request.Messages[0].Images.size(), 1u);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(Events("brain:notice").empty());
}

TEST_F(VisionTest, AListedVisionModelIsUsedAndAnnouncedOnce) {
  SeeingProvider ollama("ollama", "text-model", {"moondream:latest", "llava:7b"});
  providers::ChatRequest req = Ask("look", {kImage});
  req.Model = "text-model";
  // The second round repeats the same switch: it must emit its own route event but no further
  // notice. The request is passed by value, so both rounds start from text-model.
  for (int i = 0; i < 2; ++i) {
    VisionPlan plan = brain_->prepareVision(ctx_, ollama, RouteTo("ollama", "text-model"), req);
    EXPECT_FALSE(plan.Dropped);
    // Which of the two listed models gets picked is left open; the plan's request and route only
    // have to agree, and the notice text below is built from the emitted route.
    EXPECT_EQ(plan.Request.Model, plan.Route.Model);
    EXPECT_EQ(plan.Route.Reason, "vision model for this picture (text-model can't see images)");
    EXPECT_EQ(plan.Request.Messages[0].Images.size(), 1u);
  }
  EXPECT_EQ(Events("brain:route").size(), 2u);
  auto notices = Events("brain:notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["kind"], "vision-switched");
  EXPECT_EQ(notices[0]["text"], "Label-ollama can't see images with text-model — used " +
                                    Events("brain:route")[0]["model"].get<std::string>() +
                                    " for this one.");

  // A listed "models/" name counts as the requested model itself.
  SeeingProvider google("google", "gemma-x", {"models/gemma-x"});
  req.Model = "gemma-x";
  VisionPlan same = brain_->prepareVision(ctx_, google, RouteTo("google", "gemma-x"), req);
  EXPECT_FALSE(same.Dropped);
  EXPECT_EQ(same.Request.Model, "gemma-x");
  // Still the two events from the loop above: finding the requested model in the list must not
  // announce a route.
  EXPECT_EQ(Events("brain:route").size(), 2u);
}

TEST_F(VisionTest, TheHookNamesAVisionModelWhenTheProviderListsNone) {
  auto p = Add("a");
  // The expectations inside the hook check that it receives the route's provider and the model
  // being replaced.
  brain_->VisionModel = [](const Context&, std::string_view id, std::string_view current) {
    EXPECT_EQ(id, "a");
    EXPECT_EQ(current, "text-model");
    return std::optional<std::string>("seeing-model");
  };
  providers::ChatRequest req = Ask("look", {kImage});
  req.Model = "text-model";
  VisionPlan plan = brain_->prepareVision(ctx_, *p, RouteTo("a", "text-model"), req);
  EXPECT_FALSE(plan.Dropped);
  EXPECT_EQ(plan.Request.Model, "seeing-model");
}

TEST_F(VisionTest, WithoutAVisionModelTheImagesAreDroppedWithTheProvidersHint) {
  struct Case {
    std::string id;
    std::string hint;
  } cases[] = {
      {"ollama",
       " (in a terminal run `ollama pull moondream` or `ollama pull gemma3:4b`, then choose it in "
       "Settings → AI models)"},
      {"groq", " (choose an image-capable model in Settings → AI models)"},
  };
  for (const Case& c : cases) {
    // With an empty list and no hook set in this test, each call ends in dropping the images.
    SeeingProvider p(c.id, "text-model", {});
    providers::ChatRequest req = Ask("first", {kImage});
    // The history has two user messages and ends with an assistant one. The note must therefore
    // land at index 2, neither on the first user message nor on the last message.
    req.Messages.push_back({"assistant", "seen", {}});
    req.Messages.push_back({"user", "again", {kImage, kImage}});
    req.Messages.push_back({"assistant", "ok", {}});
    req.Model = "text-model";
    // Two rounds for two providers make four calls. All four must carry the note, but only the
    // first for each provider raises a notice, which gives the two expected below.
    for (int i = 0; i < 2; ++i) {
      VisionPlan plan = brain_->prepareVision(ctx_, p, RouteTo(c.id, "text-model"), req);
      EXPECT_TRUE(plan.Dropped);
      EXPECT_FALSE(carriesImages(plan.Request));
      EXPECT_EQ(plan.Request.Messages[0].Content, "first");
      EXPECT_EQ(plan.Request.Messages[2].Content,
                "again\n\n[The user attached a picture, but the selected model (text-model) "
                "cannot see images, so it was not sent. Tell them plainly that you cannot see "
                "the picture" +
                    c.hint + ".]");
    }
  }
  auto notices = Events("brain:notice");
  ASSERT_EQ(notices.size(), 2u);  // once per provider and model
  EXPECT_EQ(notices[0]["kind"], "vision-unsupported");
  EXPECT_EQ(notices[1]["text"],
            "Label-groq model text-model can't see images. Install a vision model or pick one in "
            "Settings → AI models.");
}

}  // namespace
}  // namespace ardun::brain
