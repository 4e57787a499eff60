// The creation studio through the bound table: capabilities, pictures,
// videos and documents against loopback fakes of the media services and a
// scripted model, the gallery methods, the lock and the limiter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/api.h"
#include "app/api_test_util.h"
#include "app/app_test_util.h"
#include "app/services/creations/creations.h"
#include "base/temp_dir_test_util.h"
#include "media_fakes.h"
#include "model_fakes.h"

namespace ardun::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

using testutil::ReadFile;

// An app whose Gemini address and waiting are replaced by fakes, so tests need no real service and
// no real time. Connect and Writer then point single providers at the fakes through the normal
// settings calls.
class CreateTest : public APIFixture {
 protected:
  void SetUp() override {
    // Calls AppTest's step directly, because the fake must be running and its address in the
    // options before MakeAPI builds the app.
    AppTest::SetUp();
    ASSERT_TRUE(media_.Start());
    Options o = TestOptions();
    o.media.gemini = media_.URL();
    // Records the pause instead of sleeping, and answers false once the context is done.
    o.media.wait = [this](const Context& ctx, std::chrono::seconds d) {
      waits_.push_back(d);
      return !ctx.Done();
    };
    MakeAPI(std::move(o));
  }

  // Gives `id` a key and points it at the media fake.
  void Connect(const std::string& id) {
    // Both calls are needed: mediaKeys accepts a provider only when it is enabled and has a key.
    Json entry = {{"enabled", true}, {"baseUrl", media_.URL()}};
    ASSERT_EQ(Call("UpdateSettings", {{{"providers", {{id, entry}}}}}).error, "");
    ASSERT_EQ(Call("SetProviderKey", {id, "key-" + id}).error, "");
  }
  // A local model that answers every completion with `reply`.
  void Writer(const std::string& reply) {
    fakes::Script s;
    s.pieces = {reply};
    // The script is replaced on each call, but the server is started and the settings are written
    // only once, so a test can change the reply midway.
    model_.SetScript(s);
    if (model_started_) return;
    ASSERT_TRUE(model_.Start());
    model_started_ = true;
    Json entry = {{"enabled", true}, {"baseUrl", model_.BaseURL()}, {"defaultModel", "fake-model"}};
    ASSERT_EQ(Call("UpdateSettings", {{{"providers", {{"ollama", entry}}}}}).error, "");
  }
  std::vector<Json> Done() {
    std::vector<Json> out;
    for (const auto& [name, payload] : events_.All()) {
      if (name == "create:done") out.push_back(payload);
    }
    return out;
  }
  // Searches all rows for the outcome "start", which is written before the generation begins. A
  // match proves that the call got past the lock and the limiter, not that it succeeded.
  bool Audited(const std::string& action, const std::string& detail) {
    for (const auto& e : Audit(*app_->DB)) {
      if (e.actor == "user" && e.action == action && e.detail == detail && e.outcome == "start") {
        return true;
      }
    }
    return false;
  }
  std::string Dir() { return dir_ + "/creations"; }

  fakes::MediaFake media_;
  fakes::FakeModelServer model_{fakes::Protocol::kOllama};
  bool model_started_ = false;
  std::vector<std::chrono::seconds> waits_;
};

TEST_F(CreateTest, CapabilitiesFollowTheConnectedProviders) {
  // Nothing is connected yet. The writer is false because the offline learner does not count, and
  // the image list must be [] and not null.
  Reply r = Call("CreateCapabilities");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.result, (Json{{"image", Json::array()},
                            {"video", false},
                            {"documents", {"docx", "pdf", "md", "html"}},
                            {"writer", false}}));

  Connect("openrouter");
  r = Call("CreateCapabilities");
  EXPECT_EQ(r.result["image"], Json::array({"openrouter"}));
  // OpenRouter gives pictures only; video depends on the Google key alone.
  EXPECT_EQ(r.result["video"], false);

  // Connected in another order than the one expected below: the list follows the fixed order in
  // CreateCapabilities.
  Connect("google");
  Connect("openai");
  Writer("# Doc");
  r = Call("CreateCapabilities");
  EXPECT_EQ(r.result["image"], Json::array({"openai", "google", "openrouter"}));
  EXPECT_EQ(r.result["video"], true);
  EXPECT_EQ(r.result["writer"], true);
}

TEST_F(CreateTest, CreateImageStoresEmitsAuditsAndPreviews) {
  Connect("openai");
  fakes::MediaScript s;
  // The escape ends before "P", which is not a hexadecimal digit, so this is one byte followed by
  // plain text.
  s.openai_b64 = "\x89PNG fake";
  media_.SetScript(s);
  // Drops the events of the setup, so that Done() holds only what the create call sends.
  events_.Clear();

  // The untidy prompt shows three treatments: it is stored unchanged, its blanks are collapsed for
  // the title, and the angle brackets are also left out of the file name.
  Reply r = Call("CreateImage", {"  A red fox <in> the   snow ", "", "portrait"});
  ASSERT_EQ(r.error, "");
  const Creation c = r.result.get<Creation>();
  EXPECT_EQ(c.kind, "image");
  EXPECT_EQ(c.title, "A red fox <in> the snow");
  EXPECT_EQ(c.prompt, "  A red fox <in> the   snow ");
  EXPECT_EQ(c.mime, "image/png");
  EXPECT_EQ(c.model, "gpt-image-1");
  EXPECT_EQ(c.file, c.id + "-a-red-fox-in-the-snow.png");
  EXPECT_EQ(ReadFile(Dir() + "/" + c.file), "\x89PNG fake");
  // Exactly one event, with the same JSON as the reply.
  EXPECT_EQ(Done(), std::vector<Json>{r.result});
  EXPECT_TRUE(Audited("create.image", "A red fox <in> the snow"));

  Reply list = Call("Creations");
  ASSERT_EQ(list.result.size(), 1u);
  EXPECT_EQ(list.result[0], r.result);
  EXPECT_EQ(Call("Dashboard").result["creations"], 1);
  Reply prev = Call("CreationPreview", {c.id});
  EXPECT_THAT(prev.result.get<std::string>(), StartsWith("data:image/png;base64,"));

  // Deleting takes both the file and its record, so the later calls no longer find the id.
  EXPECT_EQ(Call("DeleteCreation", {c.id}).error, "");
  EXPECT_FALSE(fs::exists(Dir() + "/" + c.file));
  EXPECT_EQ(Call("DeleteCreation", {c.id}).error, "not found");
  EXPECT_EQ(Call("CreationPreview", {c.id}).error, "not found");
}

TEST_F(CreateTest, VideoIsPolledDownloadedAndMovedIntoTheFolder) {
  Connect("google");
  fakes::MediaScript s;
  s.video_items = {fakes::MediaScript::Item{}};
  // The item names a file to fetch, so the video has to be polled and downloaded.
  s.video_items[0].uri = "files/vid9";
  s.states = {"PROCESSING", "ACTIVE"};
  s.video = "MP4 bytes";
  media_.SetScript(s);

  Reply r = Call("CreateVideo", {"waves at dusk", "9:16"});
  ASSERT_EQ(r.error, "");
  const Creation c = r.result.get<Creation>();
  EXPECT_EQ(c.kind, "video");
  EXPECT_EQ(c.mime, "video/mp4");
  // "MP4 bytes" is 9 bytes long, so the size comes from the stored content.
  EXPECT_EQ(c.size, 9);
  EXPECT_EQ(c.model, "gemini-omni-1.1-flash");
  EXPECT_THAT(c.file, ::testing::EndsWith("-waves-at-dusk.mp4"));
  EXPECT_EQ(ReadFile(Dir() + "/" + c.file), "MP4 bytes");
  // "PROCESSING" costs one pause and "ACTIVE" ends the polling.
  EXPECT_EQ(waits_.size(), 1u);
  // Downloads land in this same folder, so a temporary name left behind would show up here.
  for (const auto& e : fs::directory_iterator(Dir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".download")) << e.path();
  }
}

TEST_F(CreateTest, DocumentsInEveryFormatThroughTheModel) {
  Writer("```markdown\n# Trip Plan\n\nDay one: **walk** to the lake.\n\n- pack water\n```");
  // The line breaks at both ends stay: the reply is trimmed before the fences are removed, not
  // after.
  const std::string md = "\n# Trip Plan\n\nDay one: **walk** to the lake.\n\n- pack water\n";
  // The formats cover the levelling in makeDocument: a blank, a dot and capitals, the two aliases,
  // and a plain name.
  struct Case {
    std::string format, ext, mime;
  } cases[] = {
      {" .PDF", ".pdf", "application/pdf"},
      {"Word", ".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"html", ".html", "text/html"},
      {"markdown", ".md", "text/markdown"},
  };
  for (const auto& c : cases) {
    Reply r = Call("CreateDocument", {"a two-day trip plan", c.format, ""});
    ASSERT_EQ(r.error, "") << c.format;
    const Creation doc = r.result.get<Creation>();
    EXPECT_EQ(doc.kind, "document");
    // No title is given, so it comes from the heading inside the fence.
    EXPECT_EQ(doc.title, "Trip Plan");
    EXPECT_EQ(doc.mime, c.mime);
    EXPECT_EQ(doc.model, "");
    EXPECT_EQ(doc.file, doc.id + "-trip-plan" + c.ext);
    const std::string bytes = ReadFile(Dir() + "/" + doc.file);
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), doc.size);
    std::string preview = Call("CreationPreview", {doc.id}).result.get<std::string>();
    if (c.ext == ".pdf") {
      EXPECT_THAT(bytes, StartsWith("%PDF-"));
      // PDF and Word files have no text preview: the answer is an empty string, not an error.
      EXPECT_EQ(preview, "");
    } else if (c.ext == ".docx") {
      EXPECT_THAT(bytes, StartsWith("PK"));
      EXPECT_EQ(preview, "");
    } else if (c.ext == ".html") {
      // The HTML is made from the Markdown, so the bold mark must have become a tag.
      EXPECT_THAT(bytes, HasSubstr("<strong>walk</strong>"));
      EXPECT_EQ(preview, bytes);
    } else {
      EXPECT_EQ(bytes, md);
      EXPECT_EQ(preview, md);
    }
  }
  // Each document is also in the library, as Markdown, whatever its format.
  auto docs = app_->Lib->List(Context::Background(), "created", 50, 0);
  ASSERT_TRUE(docs.has_value());
  // One for each of the four formats.
  ASSERT_EQ(docs->size(), 4u);
  for (const library::Doc& d : *docs) {
    EXPECT_EQ(d.title, "Trip Plan");
    EXPECT_EQ(d.source, "create");
    EXPECT_EQ(d.tags, (std::vector<std::string>{"document", "created"}));
    auto full = app_->Lib->Get(Context::Background(), d.id, "user");
    ASSERT_TRUE(full.has_value());
    // The library gets the Markdown after the fences are removed, the same text as the .md file.
    EXPECT_EQ(full->content, md);
  }
  EXPECT_TRUE(Audited("create.document", "a two-day trip plan"));
}

TEST_F(CreateTest, DocumentFormatTitleAndFenceRules) {
  // Each case asks something new, so that no cached reply stands in for the
  // model's.
  struct Case {
    // A case with `want_error` ends at the error check, and an empty `want_md` skips the
    // comparison of the file. The third case shows that a bare opening fence stays while the
    // closing one goes. In the fourth, "#not one" has no blank after the mark, so the title comes
    // from the request. In the fifth, the given title wins over the heading, with its blanks
    // trimmed.
    std::string reply, prompt, format, title, want_error, want_title, want_md;
  } cases[] = {
      {"# A", "first note", "txt", "", "format must be docx, pdf, md or html", "", ""},
      {"# A", "second note", "md", "", "", "A", "# A"},
      {"```\n# Opened\ntext\n```", "third note", "md", "", "", "Opened", "```\n# Opened\ntext\n"},
      {"no heading here\n#not one", "please   write me a\tshort note", "md", "", "",
       "please write me a short note", ""},
      {"# From model", "fifth note", "md", "  Given title ", "", "Given title", "# From model"},
  };
  for (const auto& c : cases) {
    Writer(c.reply);
    Reply r = Call("CreateDocument", {c.prompt, c.format, c.title});
    if (!c.want_error.empty()) {
      EXPECT_EQ(r.error, c.want_error);
      continue;
    }
    ASSERT_EQ(r.error, "") << c.reply;
    const Creation doc = r.result.get<Creation>();
    EXPECT_EQ(doc.title, c.want_title);
    if (!c.want_md.empty()) {
      EXPECT_EQ(ReadFile(Dir() + "/" + doc.file), c.want_md);
    }
  }
  // Blanks alone count as an empty request.
  EXPECT_EQ(Call("CreateDocument", {"  ", "md", ""}).error,
            "describe the document (up to 20,000 characters)");
  // One byte over the limit of 20000.
  EXPECT_EQ(Call("CreateDocument", {std::string(20001, 'a'), "md", ""}).error,
            "describe the document (up to 20,000 characters)");
}

TEST_F(CreateTest, LockAndLimiter) {
  // The eleventh create call of a burst is refused by the send limiter.
  for (int i = 0; i < 10; ++i) {
    // The limiter runs before the prompt is looked at, so even these failing calls use up the
    // allowance. No provider is needed for that.
    EXPECT_EQ(Call("CreateImage", {"", "", ""}).error,
              "describe the image (up to 4000 characters)");
  }
  // Pictures and videos are counted under the same name, "create", so ten picture calls also block
  // a video.
  EXPECT_THAT(Call("CreateVideo", {"x", ""}).error,
              HasSubstr("too many requests, slow down a little"));

  ASSERT_EQ(Call("SetPIN", {"", "1234"}).error, "");
  ASSERT_TRUE(app_->Lock());
  Reply r = Call("CreateVideo", {"locked video", "16:9"});
  EXPECT_EQ(r.error, "Ardun is locked: enter your PIN");
  // The lock check returns before the audit row is written.
  EXPECT_FALSE(Audited("create.video", "locked video"));
  r = Call("Creations");
  EXPECT_EQ(r.error, "Ardun is locked: enter your PIN");
  // The gallery method returns a plain list, so while locked the reply carries an empty one next
  // to the error.
  EXPECT_EQ(r.result, Json::array());
}

TEST_F(CreateTest, PreviewRefusesLargeMediaByItsRecordedSize) {
  fs::create_directories(Dir());
  // The file holds only 12 bytes, so the refusal below can come only from the recorded size.
  std::ofstream(Dir() + "/big.mp4") << "small really";
  Creation big;
  big.id = "20260101-000000-00000001";
  big.kind = "video";
  big.file = "big.mp4";
  big.mime = "video/mp4";
  // Above the preview limit of 60 << 20, which is 62,914,560 bytes.
  big.size = 70'000'000;
  big.created = "2026-01-01T00:00:00Z";
  // Copies the file name too, so both records point at the same small file and differ in what the
  // index says about them.
  Creation newer = big;
  newer.id = "20260101-000000-00000002";
  newer.kind = "image";
  newer.size = 12;
  newer.mime = "image/png";
  newer.created = "2026-01-01T01:00:00.5+01:00";  // 00:00:00.5 UTC
  // The older record is written first, so the listing is right only if it is sorted by time.
  ASSERT_TRUE(app_->saveCreations({big, newer}).has_value());
  EXPECT_EQ(Call("CreationPreview", {big.id}).error, "too large to preview — use Open");
  // The media type comes from the record; the content is not checked to be a picture.
  EXPECT_THAT(Call("CreationPreview", {newer.id}).result.get<std::string>(),
              StartsWith("data:image/png;base64,"));
  // Newest first by time, whatever the index order.
  Reply list = Call("Creations");
  ASSERT_EQ(list.result.size(), 2u);
  EXPECT_EQ(list.result[0]["id"], newer.id);
}

TEST_F(CreateTest, ToolsDescribeAndAnswer) {
  auto tool = app_->Tools->Get("create.document");
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(tool->risk, "low");
  EXPECT_EQ(tool->category, "create");
  // The blanks around and inside the prompt are collapsed in the summary.
  tools::Description d =
      tool->describe(tools::Args(Json{{"prompt", " a  plan "}, {"format", "pdf"}}));
  EXPECT_EQ(d.summary, "Write a pdf document: a plan");
  EXPECT_EQ(d.target, "create");
  auto img = app_->Tools->Get("create.image");
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->risk, "medium");
  EXPECT_EQ(img->describe(tools::Args(Json{{"prompt", "cat"}})).summary, "Generate an image: cat");
  EXPECT_EQ(
      app_->Tools->Get("create.video")->describe(tools::Args(Json{{"prompt", "sea"}})).summary,
      "Generate a video: sea");

  Writer("# Say \"hi\"\n\nbody");
  // No format is given, so the handler must fall back to Word.
  tools::Outcome out =
      tool->handler(Context::Background(), tools::Args(Json{{"prompt", "greeting"}}));
  ASSERT_FALSE(out.failed()) << out.error->message();
  auto list = app_->loadCreations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].mime,
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  // Quote puts a backslash before each inner quotation mark, and the literal escapes both again.
  // The real text is: Document "Say \"hi\"" saved as, then the file name.
  EXPECT_EQ(out.result.output,
            "Document \"Say \\\"hi\\\"\" saved as " + list[0].file + " in Create.");
}

}  // namespace
}  // namespace ardun::app
