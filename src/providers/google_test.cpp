/*
 * Tests the Gemini client over real HTTP against a fake model server. SetUp starts the server, Cfg
 * points a provider at it, and a test either sets a Script or installs its own handler before it
 * calls the provider. The fake records the requests it receives, so the tests look at both ends:
 * the result and deltas that the caller gets, and the target, headers and body that were sent.
 */
#include "providers/google.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "model_fakes.h"
#include "providers/model_choice.h"

namespace ardun::providers {
namespace {

using fakes::FakeModelServer;
using fakes::Protocol;
using fakes::Request;
using fakes::Script;

class GoogleTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test talks to a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }

  Config Cfg() {
    Config c;
    c.ID = "google";
    c.Label = "Google Gemini";
    c.Kind = "google";
    c.BaseURL = fake_.BaseURL();
    c.APIKey = "AIza-test";
    c.NeedsKey = true;
    c.Enabled = true;
    c.DefaultModel = "gemini-flash-latest";
    c.EmbedModel = "gemini-embedding-001";
    return c;
  }

  // Returns the body the server received, taken from its last recorded request; the chat therefore
  // has to be finished before the record is read.
  Json Sent(const ChatRequest& req) {
    ChatResult r;
    EXPECT_TRUE(Google(Cfg()).Chat(Context::Background(), req, nullptr, &r));
    return Json::parse(fake_.server().Requests().back().body);
  }

  FakeModelServer fake_{Protocol::kGemini};
};

TEST_F(GoogleTest, StreamsTextWithCountsAndKeyHeader) {
  ChatRequest req;
  req.Messages = {{"user", "hi", {}}};
  ChatResult r;
  std::vector<std::string> deltas;
  ASSERT_TRUE(Google(Cfg()).Chat(
      Context::Background(), req, [&](std::string_view d) { deltas.emplace_back(d); }, &r));
  // The pieces must come through one by one and in order, not joined, while r.Text holds their
  // concatenation.
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hello", ", ", "world", "!"}));
  EXPECT_EQ(r.Text, "Hello, world!");
  EXPECT_EQ(r.FinishReason, "STOP");
  EXPECT_EQ(r.PromptTokens, 11);
  EXPECT_EQ(r.CompletionTokens, 4);
  // The request names no model, so the result has to report the configured default.
  EXPECT_EQ(r.Model, "gemini-flash-latest");
  Request sent = fake_.server().Requests().back();
  EXPECT_EQ(sent.target, "/v1beta/models/gemini-flash-latest:streamGenerateContent?alt=sse");
  EXPECT_EQ(sent.Header("x-goog-api-key"), "AIza-test");
  EXPECT_FALSE(sent.HasHeader("Authorization"));
}

TEST_F(GoogleTest, ModelPathEscapesOneSegment) {
  EXPECT_EQ(Google::ModelPath("gemini-2.5-pro"), "models/gemini-2.5-pro");
  EXPECT_EQ(Google::ModelPath("models/gemini-2.5-pro"), "models/gemini-2.5-pro");
  // The slash becomes %2F and the space %20. The chat with "a/b" below then checks that the escape
  // reaches the server as it was written, without being decoded on the way.
  EXPECT_EQ(Google::ModelPath("tuned/my model"), "models/tuned%2Fmy%20model");
  ChatRequest req;
  req.Model = "a/b";
  req.Messages = {{"user", "hi", {}}};
  Sent(req);
  EXPECT_EQ(fake_.server().Requests().back().target,
            "/v1beta/models/a%2Fb:streamGenerateContent?alt=sse");
}

TEST_F(GoogleTest, ContentsKeepRolesPartsAndSystem) {
  ChatRequest req;
  req.System = "sys";
  // Five messages give four turns. The https image is no data URL and is dropped, the assistant's
  // image is dropped as well, the system message moves into systemInstruction, and the fourth
  // message keeps its turn with one empty part.
  req.Messages = {
      {"user", "", {"data:image/png;base64,AAA", "https://x/y.png"}},
      {"assistant", "seen", {"data:image/png;base64,BBB"}},
      {"system", "more", {}},
      {"user", "", {}},
      {"user", "again", {}},
  };
  Json body = Sent(req);
  Json want = Json::parse(R"([
    {"role":"user","parts":[{"inline_data":{"mime_type":"image/png","data":"AAA"}}]},
    {"role":"model","parts":[{"text":"seen"}]},
    {"role":"user","parts":[{}]},
    {"role":"user","parts":[{"text":"again"}]}])");
  EXPECT_EQ(body["contents"], want);
  // The request's own system text comes first, and the system message follows after a newline.
  EXPECT_EQ(body["systemInstruction"], Json::parse(R"({"parts":[{"text":"sys\nmore"}]})"));
  EXPECT_FALSE(body.contains("generationConfig"));

  req = {};
  req.Messages = {{"user", "hi", {}}};
  req.MaxTokens = 64;
  body = Sent(req);
  EXPECT_EQ(body["generationConfig"], Json::parse(R"({"maxOutputTokens":64})"));
  EXPECT_FALSE(body.contains("systemInstruction"));
}

TEST_F(GoogleTest, ThoughtsAreSkippedAndZeroCountsIgnored) {
  // Takes the place of the scripted reply, because the thought flag and the zero count must stand
  // in the stream exactly as written. The events end in CRLF pairs, so the reader's removal of
  // '\r' is exercised too.
  fake_.server().Handle("POST", "/v1beta/models/*", [](const Request&) {
    fakes::Reply r;
    r.content_type = "text/event-stream";
    r.stream = [](fakes::Writer& w) {
      w.Write(
          R"(data: {"candidates":[{"content":{"parts":[{"text":"thinking...","thought":true},{"text":"An"}]}}],"usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":1}})"
          "\r\n\r\n");
      w.Write(
          R"(data: {"candidates":[{"content":{"parts":[{"text":"swer"}]},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":0,"candidatesTokenCount":9}})"
          "\r\n\r\n");
    };
    return r;
  });
  ChatRequest req;
  req.Messages = {{"user", "hi", {}}};
  ChatResult r;
  std::vector<std::string> deltas;
  ASSERT_TRUE(Google(Cfg()).Chat(
      Context::Background(), req, [&](std::string_view d) { deltas.emplace_back(d); }, &r));
  EXPECT_EQ(deltas, (std::vector<std::string>{"An", "swer"}));
  EXPECT_EQ(r.Text, "Answer");
  EXPECT_EQ(r.FinishReason, "MAX_TOKENS");
  // The second event reports 0 prompt tokens, so its 9 completion tokens are ignored along with it
  // and the first pair stays.
  EXPECT_EQ(r.PromptTokens, 7);
  EXPECT_EQ(r.CompletionTokens, 1);
}

TEST_F(GoogleTest, StreamWithoutFinishReasonFails) {
  for (Script::End end : {Script::End::kNoEndMarker, Script::End::kCut}) {
    Script s;
    s.end = end;
    // Two pieces, "Hello" and ", ", get through before the stream stops, so that is the text the
    // failed chat must keep. Both kinds of ending have to give the same error.
    s.end_after = 2;
    fake_.SetScript(s);
    ChatRequest req;
    req.Messages = {{"user", "hi", {}}};
    ChatResult r;
    Status st = Google(Cfg()).Chat(Context::Background(), req, nullptr, &r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unexpected EOF");
    EXPECT_EQ(r.Text, "Hello, ");
  }
}

TEST_F(GoogleTest, RefusalCarriesTheVendorsMessage) {
  Script s;
  s.error_status = 400;
  s.error_message = "API key not valid. Please pass a valid API key.";
  fake_.SetScript(s);
  ChatRequest req;
  req.Messages = {{"user", "hi", {}}};
  ChatResult r;
  Status st = Google(Cfg()).Chat(Context::Background(), req, nullptr, &r);
  ASSERT_FALSE(st);
  // The text is compared in full: the status and the service's own sentence, with nothing of the
  // surrounding reply.
  EXPECT_EQ(st.error().message(), "HTTP 400: API key not valid. Please pass a valid API key.");
}

TEST_F(GoogleTest, ModelsAndEmbeddings) {
  Script s;
  s.models = {"gemini-2.5-flash", "gemini-2.5-pro"};
  fake_.SetScript(s);
  auto models = Google(Cfg()).ListModels(Context::Background());
  ASSERT_TRUE(models);
  // The embedding-only model the fake also lists is left out.
  EXPECT_EQ(*models, (std::vector<std::string>{"gemini-2.5-flash", "gemini-2.5-pro"}));
  EXPECT_EQ(fake_.server().Requests().back().target, "/v1beta/models?pageSize=200");

  auto v = Google(Cfg()).Embed(Context::Background(), {"ab", "c"});
  ASSERT_TRUE(v);
  // The fake's vectors start with 2 for "ab" and 1 for "c", and their second number counts up from
  // 0, so swapped or missing results would show.
  EXPECT_EQ(*v, (Vectors{{2, 0, 0.5f}, {1, 1, 0.5f}}));
  Request sent = fake_.server().Requests().back();
  EXPECT_EQ(sent.path, "/v1beta/models/gemini-embedding-001:batchEmbedContents");
  EXPECT_EQ(Json::parse(sent.body)["requests"][0]["model"], "models/gemini-embedding-001");

  Config no_key = Cfg();
  no_key.APIKey = "";
  // Both calls look at the configuration first and fail before a request is sent.
  EXPECT_TRUE(IsNotConfigured(Google(no_key).ListModels(Context::Background()).error()));
  EXPECT_TRUE(IsNotConfigured(Google(no_key).Embed(Context::Background(), {"a"}).error()));
}

// An error object inside the stream is classified as the refused request
// would have been.
TEST_F(GoogleTest, AnErrorInsideTheStreamIsTheHTTPErrorOfItsCode) {
  using Form = Script::StreamError::Form;
  // Pairs the error put into the stream with what the caller must see: the status, the exact text
  // and the answers of the three classifying functions.
  struct Case {
    const char* name;
    Script::StreamError error;
    int status;
    const char* text;
    bool model, param, transient;
  };
  // In the first three cases the numeric code settles the status. In the last one 401 comes from
  // the name: UNAUTHENTICATED in lower case contains "auth".
  const Case cases[] = {
      {"overloaded",
       {Form::kProtocol, "UNAVAILABLE", "503", "The model is overloaded."},
       503,
       "HTTP 503: The model is overloaded.",
       false,
       false,
       true},
      {"refused model",
       {Form::kProtocol, "NOT_FOUND", "404", "models/gemini-9 is not found for API version"},
       404,
       "HTTP 404: models/gemini-9 is not found for API version",
       true,
       false,
       false},
      {"quota",
       {Form::kProtocol, "RESOURCE_EXHAUSTED", "429", "Quota exceeded"},
       429,
       "HTTP 429: Quota exceeded",
       false,
       false,
       true},
      {"status only",
       {Form::kProtocol, "UNAUTHENTICATED", "", "Request had invalid credentials"},
       401,
       "HTTP 401: Request had invalid credentials",
       false,
       false,
       false},
  };
  ChatRequest req;
  req.Messages = {{"user", "hi", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.end = Script::End::kError;
    // The answer begins normally and the error follows after two pieces. By then the HTTP status
    // has been sent, so the error can be reported only inside the stream.
    s.end_after = 2;
    s.stream_error = c.error;
    fake_.SetScript(s);
    ChatResult r;
    Status st = Google(Cfg()).Chat(Context::Background(), req, nullptr, &r);
    ASSERT_FALSE(st);
    const Error& e = st.error();
    EXPECT_TRUE(e.Is(ErrorKind::kHTTP));
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(IsModelError(e), c.model);
    EXPECT_EQ(IsParamError(e), c.param);
    EXPECT_EQ(IsTransient(e), c.transient);
    EXPECT_EQ(r.Text, "Hello, ");
  }
}

TEST_F(GoogleTest, ALoneSurrogateEscapeReadsAsAReplacementCharacter) {
  Script s;
  // In UTF-16 the emoji is the pair D83D DE00. Once cut, the halves no longer stand side by side,
  // so each is a lone surrogate escape and turns into its own U+FFFD. Without the repair in
  // ParseJSON such events would fail to parse and their text would be lost.
  s.pieces = {"Hi \U0001F600", " there"};
  s.utf16_cut = true;
  fake_.SetScript(s);
  ChatRequest req;
  req.Messages = {{"user", "hi", {}}};
  ChatResult r;
  ASSERT_TRUE(Google(Cfg()).Chat(Context::Background(), req, nullptr, &r));
  EXPECT_EQ(r.Text, "Hi \uFFFD\uFFFD there");
}

TEST_F(GoogleTest, ChatsShareOneConnection) {
  ChatRequest req;
  req.Messages = {{"user", "hi", {}}};
  Google p(Cfg());
  // The chats run one after another, so each finds the handle that the one before gave back, with
  // its open connection. Chats running at the same time would use separate handles and so separate
  // connections.
  for (int i = 0; i < 4; ++i) {
    ChatResult r;
    ASSERT_TRUE(p.Chat(Context::Background(), req, nullptr, &r));
  }
  EXPECT_EQ(fake_.server().Connections(), 1);
}

}  // namespace
}  // namespace ardun::providers
