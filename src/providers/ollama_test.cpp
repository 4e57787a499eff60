/*
 * Runs the Ollama provider against a fake model server and a clock moved by hand, so cache expiry
 * needs no waiting. Tests script the fake's models, failures and stream endings, call the
 * provider, then check both the result and the requests the fake recorded. A separate test checks
 * the name rule that VisionModels falls back on, without any server.
 */
#include "providers/ollama.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "model_fakes.h"
#include "providers/model_choice.h"
#include "providers/vision.h"

namespace ardun::providers {
namespace {

using fakes::FakeModelServer;
using fakes::Protocol;
using fakes::Script;

class OllamaTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }

  Config Cfg() {
    Config c;
    c.ID = "ollama";
    c.Label = "Ollama";
    c.Kind = "ollama";
    // The extra slash makes every request in these tests depend on the provider trimming its base
    // URL.
    c.BaseURL = fake_.BaseURL() + "/";
    c.Enabled = true;
    c.Local = true;
    c.DefaultModel = "llama3.2";
    c.EmbedModel = "nomic-embed-text";
    return c;
  }

  // Tells a cache hit from a fetch: the count grows only when a listing really reached the server.
  size_t TagRequests() { return fake_.server().RequestsTo("/api/tags").size(); }

  FakeClock clock_;
  FakeModelServer fake_{Protocol::kOllama};
};

TEST_F(OllamaTest, ChatsThroughTheCompatibleEndpoint) {
  Ollama p(Cfg(), clock_);
  ChatRequest req;
  req.Messages = {{"user", "hi", {}}};
  req.MaxTokens = 50;
  ChatResult r;
  ASSERT_TRUE(p.Chat(Context::Background(), req, nullptr, &r));
  EXPECT_EQ(r.Text, "Hello, world!");
  EXPECT_EQ(r.Provider, "ollama");
  auto sent = fake_.server().Requests().back();
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  Json body = Json::parse(sent.body);
  EXPECT_EQ(body["max_tokens"], 50);
  // The ID "ollama" is not among those the inner client asks for usage, so the field must be
  // absent.
  EXPECT_FALSE(body.contains("stream_options"));

  Config off = Cfg();
  off.Enabled = false;
  // Chat has no check of its own for this; the disabled flag is copied into the inner client's
  // configuration, which refuses.
  Status st = Ollama(off, clock_).Chat(Context::Background(), req, nullptr, &r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsNotConfigured(st.error()));
}

TEST_F(OllamaTest, ModelListIsCachedFor120Seconds) {
  Ollama p(Cfg(), clock_);
  ASSERT_TRUE(p.ListModels(Context::Background()));
  // The first listing filled the cache at 0 s. At 119 s it is still served, and the 2 s added
  // below make 121 s, which forces the second request.
  clock_.Advance(std::chrono::seconds(119));
  auto again = p.ListModels(Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<std::string>{"fake-model", "fake-model-mini"}));
  EXPECT_EQ(TagRequests(), 1u);
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(p.ListModels(Context::Background()));
  EXPECT_EQ(TagRequests(), 2u);

  // A failed refresh reports the service's error.
  clock_.Advance(std::chrono::seconds(200));
  Script broken;
  broken.error_status = 500;
  broken.error_message = "boom";
  fake_.SetScript(broken);
  // The entry is 200 s old by now, so the old list must not hide the failure.
  auto failed = p.ListModels(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "HTTP 500: boom");
}

TEST_F(OllamaTest, VisionModelsByCapabilityOrName) {
  Script s;
  s.models = {"custom-eyes", "llava:7b", "qwen2.5vl:7b", "llama3.1:8b", "mystery"};
  // Paired with the models by position. "custom-eyes" passes by capability although its name says
  // nothing, "qwen2.5vl:7b" has an empty list and passes by name, "llama3.1:8b" has an empty list
  // and fails by name, and "mystery" is ruled out by its own list.
  s.capabilities = {{"completion", "vision"}, {"completion"}, {}, {}, {"completion"}};
  fake_.SetScript(s);
  auto v = Ollama(Cfg(), clock_).VisionModels(Context::Background());
  ASSERT_TRUE(v);
  // llava is listed without "vision", so its name does not count.
  EXPECT_EQ(*v, (std::vector<std::string>{"custom-eyes", "qwen2.5vl:7b"}));
}

TEST_F(OllamaTest, PullReportsProgressAndRefreshesTheModelList) {
  Ollama p(Cfg(), clock_);
  // Fills the cache first; without this the second listing below would send a request whether or
  // not the download cleared anything.
  ASSERT_TRUE(p.ListModels(Context::Background()));
  std::vector<PullProgress> seen;
  Status st = p.PullModel(Context::Background(), "llama3.2",
                          [&](const PullProgress& pp) { seen.push_back(pp); });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].Status, "pulling manifest");
  EXPECT_EQ(seen[3].Completed, 1000);
  EXPECT_EQ(seen[3].Total, 1000);
  EXPECT_EQ(seen[4].Status, "success");
  EXPECT_EQ(Json::parse(fake_.server().RequestsTo("/api/pull").back().body),
            Json::parse(R"({"model":"llama3.2","stream":true})"));
  ASSERT_TRUE(p.ListModels(Context::Background()));
  // The clock has not moved, so only the cleared cache can explain a second request.
  EXPECT_EQ(TagRequests(), 2u);
}

TEST_F(OllamaTest, PullFailures) {
  Script s;
  s.pull_error = "pull model manifest: file does not exist";
  fake_.SetScript(s);
  Ollama p(Cfg(), clock_);
  int calls = 0;
  Status st = p.PullModel(Context::Background(), "nope", [&](const PullProgress&) { ++calls; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pull model manifest: file does not exist");
  EXPECT_EQ(calls, 4);  // the objects before the error

  // Resets the script, dropping the error text, so that the cut stream is the only fault left. The
  // empty callback also shows that progress reporting is optional.
  s = {};
  s.end = Script::End::kCut;
  fake_.SetScript(s);
  st = p.PullModel(Context::Background(), "x", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected EOF");

  Config off = Cfg();
  off.Enabled = false;
  // PullModel makes this check itself, since downloads do not pass through the inner client.
  EXPECT_TRUE(
      IsNotConfigured(Ollama(off, clock_).PullModel(Context::Background(), "x", nullptr).error()));
}

TEST_F(OllamaTest, EmbedIsSentEvenWhenDisabled) {
  Config off = Cfg();
  off.Enabled = false;
  auto v = Ollama(off, clock_).Embed(Context::Background(), {"abc"});
  ASSERT_TRUE(v);
  // The 3 equals the length of "abc" and the 0 its position in the request.
  EXPECT_EQ(*v, (Vectors{{3, 0, 0.5f}}));
  EXPECT_EQ(Json::parse(fake_.server().Requests().back().body)["model"], "nomic-embed-text");
}

TEST(SeesImages, KnownFamilies) {
  // Besides plain names, the list covers a "models/" prefix and surrounding spaces, neither of
  // which may prevent a match.
  for (const char* yes : {"llava:7b", "gpt-4o-mini", "claude-3-haiku", "models/gemini-2.0-flash",
                          " llama3.2-vision:11b ", "grok-4", "qwen2.5vl:7b"}) {
    EXPECT_TRUE(SeesImages(yes)) << yes;
  }
  // Empty and blank names must give false, and "grok-3" shows that a family can be split by its
  // version.
  for (const char* no : {"llama3.1:8b", "", "  ", "mistral-large", "grok-3"}) {
    EXPECT_FALSE(SeesImages(no)) << no;
  }
}

// Ollama writes a failure after the headers as a bare {"error": ...} line.
TEST_F(OllamaTest, AnErrorLineInsideTheChatIsClassifiedByItsMessage) {
  using Form = Script::StreamError::Form;
  struct Case {
    const char* name;
    Script::StreamError error;
    int status;
    const char* text;
    // The expected answers of IsModelError, IsParamError and IsTransient, in that order.
    bool model, param, transient;
  };
  const Case cases[] = {
      {"missing model",
       {Form::kBare, "", "", "model \"llama9\" not found, try pulling it first"},
       404,
       "HTTP 404: model \"llama9\" not found, try pulling it first",
       true,
       false,
       false},
      {"runner failure",
       {Form::kBare, "", "", "llama runner process has terminated"},
       500,
       "HTTP 500: llama runner process has terminated",
       false,
       false,
       true},
      {"compatible form",
       {Form::kProtocol, "api_error", "", "unexpected server status"},
       500,
       "HTTP 500: unexpected server status",
       false,
       false,
       true},
  };
  // One provider serves all cases, so a failed stream must not spoil the chat that follows it.
  Ollama p(Cfg(), clock_);
  ChatRequest req;
  req.Messages = {{"user", "hi", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.end = Script::End::kError;
    // Two pieces, "Hello" and ", ", go out before the failure, which gives the partial text
    // expected below.
    s.end_after = 2;
    s.stream_error = c.error;
    fake_.SetScript(s);
    ChatResult r;
    Status st = p.Chat(Context::Background(), req, nullptr, &r);
    ASSERT_FALSE(st);
    const Error& e = st.error();
    EXPECT_TRUE(e.Is(ErrorKind::kHTTP));
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(IsModelError(e), c.model);
    EXPECT_EQ(IsParamError(e), c.param);
    EXPECT_EQ(IsTransient(e), c.transient);
    EXPECT_EQ(r.Text, "Hello, ");
    // The provider's ID is filled in on failures too.
    EXPECT_EQ(r.Provider, "ollama");
  }
}

TEST_F(OllamaTest, ChatsShareOneConnection) {
  Script s;
  // The body ends 30 ms after its last event, so a client that dropped the response at once would
  // need a new connection for the next chat.
  s.end_delay = std::chrono::milliseconds(30);
  fake_.SetScript(s);
  Ollama p(Cfg(), clock_);
  ChatRequest req;
  req.Messages = {{"user", "hi", {}}};
  for (int i = 0; i < 4; ++i) {
    ChatResult r;
    ASSERT_TRUE(p.Chat(Context::Background(), req, nullptr, &r));
  }
  // The listing bypasses the inner client, yet it must reuse the same connection.
  ASSERT_TRUE(p.ListModels(Context::Background()));
  EXPECT_EQ(fake_.server().Connections(), 1);
}

}  // namespace
}  // namespace ardun::providers
