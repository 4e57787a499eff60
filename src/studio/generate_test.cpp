/*
 * Exercises Image, Video and pick against a scripted HTTP server that plays the providers. A test
 * typically fills a MediaScript, hands it to the fake, makes the call with Keys that point at the
 * fake, and then checks both the result and the requests the fake recorded. The Keys callbacks
 * read the fixture's fields through `this` at call time, so a test may change the model lists or
 * the cancel flag after building its Keys. Pauses between polls are recorded instead of slept.
 */
#include "studio/generate.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "media_fakes.h"

namespace ardun::studio {
namespace {

using fakes::MediaScript;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// One item of a scripted video reply: `data` carries the video inline, `uri` says where to fetch
// it. The two helpers below fill one and leave the other empty; a `type` other than "video" makes
// an item the client has to pass over.
MediaScript::Item VideoItem(std::string type, std::string data, std::string uri) {
  MediaScript::Item it;
  it.type = std::move(type);
  it.data = std::move(data);
  it.uri = std::move(uri);
  return it;
}
MediaScript::Item VideoData(std::string data) { return VideoItem("video", std::move(data), ""); }
MediaScript::Item VideoURI(std::string uri) { return VideoItem("video", "", std::move(uri)); }
// A Gemini reply is a list of parts. This helper and DataPart each fill a single field, so a test
// can mix words and pictures in any order.
MediaScript::Part TextPart(std::string text) {
  MediaScript::Part p;
  p.text = std::move(text);
  return p;
}
MediaScript::Part DataPart(std::string data) {
  MediaScript::Part p;
  p.data = std::move(data);
  return p;
}

// GoogleTest makes a new fixture object for each test, so model lists, recorded pauses and the
// cancel flag start out empty or false every time.
class GenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/studio_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Keys for the named providers, all pointing at the fake.
  Keys KeysFor(std::vector<std::string> ids) {
    Keys k;
    // `ids` is captured by value because the callback outlives this function's argument.
    k.Key = [this, ids](std::string_view id) {
      for (const auto& p : ids) {
        // The key contains the provider id, so a test can tell whose key was sent, as in "Bearer
        // key-openrouter". The base URL is given with a slash at its end.
        if (p == id) return ProviderKey{"key-" + p, fake_.URL() + "/", true};
      }
      // A default ProviderKey has `ok` false, which marks the provider as unusable.
      return ProviderKey{};
    };
    // Looked up on each call. A provider without an entry in `models_` gets an error, and that
    // sends the client to its default model.
    k.Models = [this](const Context&, std::string_view id) -> Result<std::vector<std::string>> {
      auto it = models_.find(std::string(id));
      if (it == models_.end()) return Error("unknown");
      return it->second;
    };
    // Cancelling comes before the Done check, so with the flag set the pause returns false, just
    // as if the user had cancelled while waiting.
    k.Wait = [this](const Context& ctx, std::chrono::seconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      if (cancel_on_wait_) ctx.Cancel();
      return !ctx.Done();
    };
    return k;
  }

  std::vector<fakes::Request> To(std::string_view path) { return fake_.server().RequestsTo(path); }
  // Json is the ordered variant, so a dump keeps the field order the client sent and can be
  // compared with a literal string.
  Json Body(const fakes::Request& r) { return Json::parse(r.body); }

  fakes::MediaFake fake_;
  std::string dir_;
  std::map<std::string, std::vector<std::string>> models_;
  std::mutex mu_;
  std::vector<std::chrono::seconds> waits_;
  // When set, the first pause cancels the context of the call, which must then be one the test
  // made for itself.
  bool cancel_on_wait_ = false;
};

TEST_F(GenerateTest, PromptLengthIsCheckedBeforeAnyRequest) {
  MediaScript s;
  s.openai_b64 = "png";
  s.video_items = {VideoData("mp4")};
  fake_.SetScript(s);
  Keys keys = KeysFor({"openai", "google"});
  // The limit applies after trimming: the last prompt has 4004 bytes but 4000 without its spaces
  // and passes, while the blank one trims to nothing and fails.
  struct Case {
    std::string prompt;
    bool ok;
  } cases[] = {{std::string(4000, 'a'), true},
               {std::string(4001, 'a'), false},
               {" \n\t ", false},
               {"  " + std::string(4000, 'b') + "  ", true}};
  for (const auto& c : cases) {
    // Start from an empty record, or the requests of an earlier accepted prompt would spoil the
    // check that a refused one sends nothing.
    fake_.server().ClearRequests();
    auto img = Image(Context::Background(), keys, "", c.prompt, "square");
    auto vid = Video(Context::Background(), keys, c.prompt, "16:9");
    EXPECT_EQ(img.has_value(), c.ok) << c.prompt.size();
    EXPECT_EQ(vid.has_value(), c.ok) << c.prompt.size();
    if (!c.ok) {
      EXPECT_EQ(img.error().message(), "describe the image (up to 4000 characters)");
      EXPECT_EQ(vid.error().message(), "describe the video (up to 4000 characters)");
      EXPECT_TRUE(fake_.server().Requests().empty());
    }
  }
}

// OpenAI has no key and is skipped without a request, Google refuses, and OpenRouter then
// delivers. Its first URL is not a data URL and is passed over; the second one's payload must come
// back as "jpg".
TEST_F(GenerateTest, ProvidersAreTriedInOrderAndTheLastFailureWins) {
  MediaScript s;
  s.refuse["gemini"] = {400, "quota gone"};
  s.openrouter_urls = {"https://cdn.example/x.png", "data:image/jpeg;base64,anBn"};
  fake_.SetScript(s);
  Keys keys = KeysFor({"google", "openrouter"});

  auto r = Image(Context::Background(), keys, "", "a cat", "landscape");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->MediaType, "image/jpeg");
  EXPECT_EQ(r->Bytes, "jpg");
  EXPECT_EQ(r->Model, "google/gemini-3.1-flash-image");
  ASSERT_EQ(To("/models/gemini-3.1-flash-image:generateContent").size(), 1u);
  auto sent = To("/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer key-openrouter");
  // This request carries the orientation in the prompt's own words.
  EXPECT_EQ(Body(sent[0])["messages"][0]["content"], "a cat (landscape orientation)");
  EXPECT_EQ(Body(sent[0])["modalities"], Json::array({"image", "text"}));
  EXPECT_TRUE(To("/images/generations").empty());

  // The Gemini refusal is still in the script, so now both providers fail. The error names the
  // last one tried and keeps its HTTP status beside the prefixed text.
  s.refuse["openrouter"] = {402, "add credits"};
  fake_.SetScript(s);
  r = Image(Context::Background(), keys, "", "a cat", "square");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "openrouter: HTTP 402: add credits");
  EXPECT_EQ(r.error().status(), 402);
}

// Three ways to have nothing to try: no keys at all, a keyed provider that cannot make pictures,
// and a named provider without a key. In the last case the Google key is no substitute, because a
// named provider rules out the others.
TEST_F(GenerateTest, NoUsableProviderGivesTheStartError) {
  const std::string want =
      "no connected provider can do this yet: add an OpenAI, Google Gemini or OpenRouter key in "
      "Settings → AI models";
  struct Case {
    std::vector<std::string> keys;
    std::string provider;
  } cases[] = {{{}, ""}, {{"anthropic", "openai"}, "anthropic"}, {{"google"}, "openai"}};
  for (const auto& c : cases) {
    auto r = Image(Context::Background(), KeysFor(c.keys), c.provider, "a cat", "square");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), want) << c.provider;
  }
  EXPECT_TRUE(fake_.server().Requests().empty());
}

// The order of the patterns outranks byte order. "gemini-3.0-pro-image" sorts above
// "gemini-2.5-flash-image" but loses while a flash model is listed, and wins once none is.
// Likewise "gpt-image-mini" sorts above "gpt-image-1.5", since 'm' is greater than '1', and still
// loses.
TEST_F(GenerateTest, ModelChoice) {
  struct Case {
    std::vector<std::string> ids;
    const std::vector<std::string>* patterns;
    std::string want;
  } cases[] = {
      {{"models/gemini-2.0-flash-image", "models/gemini-2.5-flash-image",
        "models/gemini-3.0-pro-image"},
       &GeminiImagePatterns(),
       "gemini-2.5-flash-image"},
      {{"gemini-3.0-pro-image", "gemini-2.5-flash"},
       &GeminiImagePatterns(),
       "gemini-3.0-pro-image"},
      {{"dall-e-3", "gpt-image-1", "gpt-image-1.5", "gpt-image-mini"},
       &OpenAIImagePatterns(),
       "gpt-image-1.5"},
      {{"dall-e-2"}, &OpenAIImagePatterns(), ""},
      {{"x/some-image-model", "openai/gpt-5-image"},
       &OpenRouterImagePatterns(),
       "openai/gpt-5-image"},
      {{"gemini-omni-1.1-flash", "gemini-omni-2.0-flash", "gemini-omni-pro"},
       &GeminiVideoPatterns(),
       "gemini-omni-2.0-flash"},
      {{}, &GeminiVideoPatterns(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pick(c.ids, *c.patterns), c.want) << c.want;
}

// The words ahead of the picture must not hide it. The prompt goes out unchanged here, because
// "portrait" travels as the aspect ratio 3:4.
TEST_F(GenerateTest, GeminiPictureUsesTheChosenModelAndAspect) {
  MediaScript s;
  s.gemini_parts = {TextPart("Here: "), DataPart("PNGDATA")};
  fake_.SetScript(s);
  models_["google"] = {"models/gemini-2.0-flash-image", "models/gemini-2.5-flash-image",
                       "models/gemini-3.0-pro-image"};
  auto r = Image(Context::Background(), KeysFor({"google"}), "google", "a fox", "portrait");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Model, "gemini-2.5-flash-image");
  EXPECT_EQ(r->Bytes, "PNGDATA");
  auto sent = To("/models/gemini-2.5-flash-image:generateContent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("x-goog-api-key"), "key-google");
  Json b = Body(sent[0]);
  EXPECT_EQ(b["contents"][0]["parts"][0]["text"], "a fox");
  EXPECT_EQ(b["generationConfig"]["imageConfig"]["aspectRatio"], "3:4");
  EXPECT_EQ(b["generationConfig"]["responseModalities"], Json::array({"TEXT", "IMAGE"}));
}

// A reply without a picture is a failure even though the HTTP call succeeded. The model's words,
// joined across parts, become the explanation; 250 characters are cut to 200 plus an ellipsis.
TEST_F(GenerateTest, PictureRepliesWithoutAPicture) {
  Keys keys = KeysFor({"openai", "google", "openrouter"});
  struct Case {
    std::string provider;
    MediaScript script;
    std::string want;
  } cases[] = {
      {"google",
       [] {
         MediaScript s;
         s.gemini_parts = {TextPart("I cannot "), TextPart("draw that.")};
         return s;
       }(),
       "google: the model replied without an image: I cannot draw that."},
      {"google",
       [] {
         MediaScript s;
         s.gemini_parts = {TextPart(std::string(250, 'x'))};
         return s;
       }(),
       "google: the model replied without an image: " + std::string(200, 'x') + "…"},
      {"google", MediaScript{}, "google: no image returned"},
      {"openrouter",
       [] {
         MediaScript s;
         s.openrouter_urls = {"https://cdn.example/a.png"};
         return s;
       }(),
       "openrouter: no image returned"},
      {"openai", MediaScript{}, "openai: no image returned"},
      {"openrouter",
       [] {
         MediaScript s;
         // These characters lie outside the base64 alphabet, so decoding fails. The case leaves
         // `want` empty: only the failure is checked, not its wording.
         s.openrouter_urls = {"data:image/png;base64,@@@"};
         return s;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    fake_.SetScript(c.script);
    auto r = Image(Context::Background(), keys, c.provider, "a cat", "square");
    ASSERT_FALSE(r.has_value()) << c.want;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// The two model families take different requests: dall-e-3 gets 1024x1792 for portrait and must be
// asked for base64, while gpt-image-1 gets 1536x1024 for landscape and no response_format field.
TEST_F(GenerateTest, DallEGetsBase64AndItsOwnSizes) {
  MediaScript s;
  s.openai_b64 = "PNG";
  fake_.SetScript(s);
  models_["openai"] = {"dall-e-3", "whisper-1"};
  auto r = Image(Context::Background(), KeysFor({"openai"}), "", "a boat", "portrait");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->MediaType, "image/png");
  EXPECT_EQ(r->Model, "dall-e-3");
  auto sent = To("/images/generations");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer key-openai");
  EXPECT_EQ(
      Body(sent[0]).dump(),
      R"({"model":"dall-e-3","prompt":"a boat","n":1,"size":"1024x1792","response_format":"b64_json"})");

  // Without an entry the model list fails, so the second call falls back to the default model.
  models_.clear();
  r = Image(Context::Background(), KeysFor({"openai"}), "", "a boat", "landscape");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Model, "gpt-image-1");
  sent = To("/images/generations");
  // The record still holds the first call's request, so the newest is at the back.
  EXPECT_EQ(Body(sent.back()).dump(),
            R"({"model":"gpt-image-1","prompt":"a boat","n":1,"size":"1536x1024"})");
}

// The picture's address comes out of the reply, so the API key must not be sent along to it. With
// a TempDir the bytes go to a file and `Bytes` stays empty.
TEST_F(GenerateTest, PictureByURLIsFetchedWithoutTheKeyIntoAFile) {
  MediaScript s;
  s.openai_url = true;
  s.picture = "WEBPBYTES";
  fake_.SetScript(s);
  Keys keys = KeysFor({"openai"});
  keys.TempDir = dir_;
  auto r = Image(Context::Background(), keys, "openai", "a cat", "square");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->MediaType, "image/webp");
  EXPECT_TRUE(r->Bytes.empty());
  ASSERT_FALSE(r->File.empty());
  EXPECT_EQ(fs::path(r->File).parent_path(), fs::path(dir_));
  EXPECT_EQ(fs::file_size(r->File), 9u);
  // The downloaded file must be readable and writable by its owner and closed to everyone else.
  EXPECT_EQ(fs::status(r->File).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto got = To("/picture");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].HasHeader("Authorization"));
}

TEST_F(GenerateTest, DownloadOverItsCapFailsAndLeavesNoFile) {
  MediaScript s;
  s.openai_url = true;
  Keys keys = KeysFor({"openai"});
  keys.TempDir = dir_;
  // Both sides of the limit: exactly 64 MiB (67108864 bytes) is accepted and one byte more is
  // refused.
  for (size_t size : {kImageCap, kImageCap + 1}) {
    s.picture_size = size;
    fake_.SetScript(s);
    auto r = Image(Context::Background(), keys, "openai", "a cat", "square");
    if (size == kImageCap) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(fs::file_size(r->File), kImageCap);
      // Removed here so that the final check on the folder sees only what the refused download
      // might have left.
      fs::remove(r->File);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "openai: the file is larger than Ardun can download");
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(GenerateTest, VideoNeedsAGoogleKey) {
  auto r = Video(Context::Background(), KeysFor({"openai", "openrouter"}), "waves", "16:9");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "video needs a Google Gemini key (Settings → AI models). OpenAI's Sora API was shut "
            "down in September 2026");
}

// Covers a video inside the reply, a reply whose step is of another type, and a file URI that
// names no file. The request asks for delivery by URI, yet inline data must be accepted too.
TEST_F(GenerateTest, VideoInlineAndReplyShapes) {
  Keys keys = KeysFor({"google"});
  MediaScript s;
  s.video_items = {VideoItem("text", "", ""), VideoData("MP4")};
  fake_.SetScript(s);
  auto r = Video(Context::Background(), keys, "waves", "9:16");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->MediaType, "video/mp4");
  EXPECT_EQ(r->Bytes, "MP4");
  EXPECT_EQ(r->Model, "gemini-omni-1.1-flash");
  auto sent = To("/interactions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Body(sent[0]).dump(),
            R"({"model":"gemini-omni-1.1-flash","input":"waves","store":false,)"
            R"("response_format":{"type":"video","aspect_ratio":"9:16","delivery":"uri"}})");

  // The script still holds the video, but under a step type that does not count as output, so the
  // call fails and quotes the status. The unknown aspect 4:3 also has to turn into 16:9.
  s.step_type = "thought";
  s.video_status = "incomplete";
  fake_.SetScript(s);
  r = Video(Context::Background(), keys, "waves", "4:3");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no video returned (status incomplete)");
  EXPECT_EQ(Body(To("/interactions").back())["response_format"]["aspect_ratio"], "16:9");

  // Start from a clean script, or the step type and status set above would carry over.
  s = MediaScript{};
  s.video_items = {VideoURI("https://x.example/v1beta/nothing-here")};
  fake_.SetScript(s);
  r = Video(Context::Background(), keys, "waves", "16:9");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unexpected video URI");
}

TEST_F(GenerateTest, VideoFileIsPolledThenDownloaded) {
  Keys keys = KeysFor({"google"});
  keys.TempDir = dir_;
  MediaScript s;
  // The URI points at another host, yet polls and download must reach the fake: only the file id
  // "abc_12-x" is taken from it.
  s.video_items = {VideoURI("https://g.example/v1beta/files/abc_12-x:download?alt=media")};
  // Four polls and three pauses: the empty state counts as not ready yet, and no pause follows
  // "ACTIVE".
  s.states = {"PROCESSING", "PROCESSING", "", "ACTIVE"};
  s.video = "VIDEOBYTES";
  fake_.SetScript(s);
  auto r = Video(Context::Background(), keys, "waves", "16:9");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->MediaType, "video/mp4");
  EXPECT_EQ(waits_, std::vector<std::chrono::seconds>(3, kPollPause));
  EXPECT_EQ(To("/files/abc_12-x").size(), 4u);
  auto dl = To("/files/abc_12-x:download");
  ASSERT_EQ(dl.size(), 1u);
  EXPECT_EQ(dl[0].query["alt"], "media");
  // Unlike a picture fetched by URL, the video download goes to the API itself and needs the key.
  EXPECT_EQ(dl[0].Header("x-goog-api-key"), "key-google");
  std::ifstream in(r->File);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "VIDEOBYTES");
}

// Three ends without a download: the service reports failure on the second poll, the context is
// cancelled in the first pause, or the polls run out. In the last case one scripted state answers
// all 120 polls, which at 5 seconds apart would take about ten minutes with real pauses.
TEST_F(GenerateTest, VideoWaitEnds) {
  Keys keys = KeysFor({"google"});
  MediaScript s;
  s.video_items = {VideoURI("files/f1")};
  struct Case {
    std::vector<std::string> states;
    bool cancel;
    std::string want;
    size_t polls;
  } cases[] = {
      {{"PROCESSING", "FAILED"}, false, "video generation failed", 2},
      {{"PROCESSING"}, true, "context canceled", 1},
      {{"PROCESSING"}, false, "video took too long", static_cast<size_t>(kMaxPolls)},
  };
  for (const auto& c : cases) {
    s.states = c.states;
    fake_.SetScript(s);
    fake_.server().ClearRequests();
    cancel_on_wait_ = c.cancel;
    // A new context for each case, because a cancelled one would end the next call too early.
    Context ctx = Context::Background().WithCancel();
    auto r = Video(ctx, keys, "waves", "16:9");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(To("/files/f1").size(), c.polls) << c.want;
    EXPECT_TRUE(To("/files/f1:download").empty());
  }
}

// A refused state request is not retried: the call ends with the service's own message, before any
// pause.
TEST_F(GenerateTest, FileStateRefusalEndsTheWait) {
  MediaScript s;
  s.video_items = {VideoURI("files/f2")};
  s.refuse["files"] = {404, "file expired"};
  fake_.SetScript(s);
  auto r = Video(Context::Background(), KeysFor({"google"}), "waves", "16:9");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "HTTP 404: file expired");
  EXPECT_TRUE(waits_.empty());
}

}  // namespace
}  // namespace ardun::studio
