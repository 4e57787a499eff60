#include "providers/anthropic.h"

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

class AnthropicTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }

  Config Cfg() {
    Config c;
    c.ID = "anthropic";
    c.Label = "Anthropic";
    c.Kind = "anthropic";
    c.BaseURL = fake_.BaseURL() + "/";
    c.APIKey = "sk-ant-test";
    c.NeedsKey = true;
    c.Enabled = true;
    c.DefaultModel = "claude-sonnet-5";
    c.Headers = {{"X-Extra", "never sent"}};
    return c;
  }

  // Sends `req` and returns the body the service received.
  Json Sent(const ChatRequest& req) {
    ChatResult r;
    EXPECT_TRUE(Anthropic(Cfg()).Chat(Context::Background(), req, nullptr, &r));
    return Json::parse(fake_.server().RequestsTo("/v1/messages").back().body);
  }

  FakeModelServer fake_{Protocol::kAnthropic};
};

TEST_F(AnthropicTest, StreamsTextWithCountsAndHeaders) {
  ChatRequest req;
  req.Messages = {{"user", "hi", {}}};
  ChatResult r;
  std::vector<std::string> deltas;
  ASSERT_TRUE(Anthropic(Cfg()).Chat(
      Context::Background(), req, [&](std::string_view d) { deltas.emplace_back(d); }, &r));
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hello", ", ", "world", "!"}));
  EXPECT_EQ(r.Text, "Hello, world!");
  EXPECT_EQ(r.Model, "fake-model");
  EXPECT_EQ(r.PromptTokens, 11);
  EXPECT_EQ(r.CompletionTokens, 4);
  EXPECT_EQ(r.FinishReason, "end_turn");
  Request sent = fake_.server().RequestsTo("/v1/messages").back();
  EXPECT_EQ(sent.Header("x-api-key"), "sk-ant-test");
  EXPECT_EQ(sent.Header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(sent.HasHeader("Authorization"));
  EXPECT_FALSE(sent.HasHeader("X-Extra"));
}

TEST_F(AnthropicTest, MessagesBeginWithTheUserAndAlternate) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    const char* want;
  } cases[] = {
      {"no messages", {}, R"j([{"role":"user","content":[{"type":"text","text":"(start)"}]}])j"},
      {"assistant first",
       {{"assistant", "hello", {}}, {"user", "hi", {}}},
       R"j([{"role":"user","content":[{"type":"text","text":"(start)"}]},
           {"role":"assistant","content":[{"type":"text","text":"hello"}]},
           {"role":"user","content":[{"type":"text","text":"hi"}]}])j"},
      {"two users merged, blank assistant dropped, tool is user",
       {{"user", "a", {}}, {"assistant", "  \n", {}}, {"tool", "b", {}}},
       R"j([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])j"},
      {"image only",
       {{"user", "", {"data:image/jpeg;base64,/9j/AA=="}}},
       R"j([{"role":"user","content":[{"type":"image","source":
           {"type":"base64","media_type":"image/jpeg","data":"/9j/AA=="}}]}])j"},
      {"image that is not a data URL",
       {{"user", "", {"https://example.com/x.png"}}},
       R"j([{"role":"user","content":[{"type":"text","text":""}]}])j"},
      {"image then text",
       {{"user", "what is it?", {"data:image/png;base64,AAA"}}},
       R"j([{"role":"user","content":[
           {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA"}},
           {"type":"text","text":"what is it?"}]}])j"},
  };
  for (const auto& c : cases) {
    ChatRequest req;
    req.Messages = c.messages;
    EXPECT_EQ(Sent(req)["messages"], Json::parse(c.want)) << c.name;
  }
}

TEST_F(AnthropicTest, SystemTextAndLimits) {
  ChatRequest req;
  req.Messages = {{"system", "rules", {}}, {"user", "hi", {}}};
  Json body = Sent(req);
  EXPECT_EQ(body["system"], "\nrules");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["model"], "claude-sonnet-5");

  req.Messages = {{"user", "hi", {}}};
  req.System = "  ";
  req.MaxTokens = 300;
  req.Temperature = 0.5;
  body = Sent(req);
  EXPECT_FALSE(body.contains("system"));
  EXPECT_EQ(body["max_tokens"], 300);
  EXPECT_EQ(body["temperature"], 0.5);
}

TEST_F(AnthropicTest, StreamFailures) {
  ChatRequest req;
  req.Messages = {{"user", "hi", {}}};

  Script cut;
  cut.end = Script::End::kCut;
  cut.end_after = 2;
  Script no_stop;
  no_stop.end = Script::End::kNoEndMarker;
  for (const Script& s : {cut, no_stop}) {
    fake_.SetScript(s);
    ChatResult r;
    Status st = Anthropic(Cfg()).Chat(Context::Background(), req, nullptr, &r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unexpected EOF");
    EXPECT_EQ(r.Text, s.end == Script::End::kCut ? "Hello, " : "Hello, world!");
  }

  fake_.server().Handle("POST", "/v1/messages", [](const Request&) {
    fakes::Reply r;
    r.content_type = "text/event-stream";
    r.stream = [](fakes::Writer& w) {
      w.Write(
          "event: content_block_delta\ndata: "
          "{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"Hi\"}}\n\n");
      w.Write("event: x\ndata: not json\n\n");
      w.Write(
          "event: error\ndata: "
          "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}"
          "}\n\n");
    };
    return r;
  });
  ChatResult r;
  Status st = Anthropic(Cfg()).Chat(Context::Background(), req, nullptr, &r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "HTTP 529: Overloaded");
  EXPECT_TRUE(IsTransient(st.error()));
  EXPECT_EQ(r.Text, "Hi");
}

TEST_F(AnthropicTest, RefusalAndConfiguration) {
  Script s;
  s.error_status = 401;
  s.error_message = "invalid x-api-key";
  fake_.SetScript(s);
  ChatRequest req;
  req.Messages = {{"user", "hi", {}}};
  ChatResult r;
  Status st = Anthropic(Cfg()).Chat(Context::Background(), req, nullptr, &r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "HTTP 401: invalid x-api-key");

  Config no_key = Cfg();
  no_key.APIKey = "";
  EXPECT_FALSE(Anthropic(no_key).Configured());
  EXPECT_TRUE(
      IsNotConfigured(Anthropic(no_key).Chat(Context::Background(), req, nullptr, &r).error()));
  EXPECT_TRUE(IsNotConfigured(Anthropic(no_key).ListModels(Context::Background()).error()));
  EXPECT_TRUE(IsNotSupported(Anthropic(Cfg()).Embed(Context::Background(), {"a"}).error()));
}

TEST_F(AnthropicTest, ListsOnePageOfModels) {
  Script s;
  s.models = {"claude-haiku-4", "claude-sonnet-5", "claude-haiku-4"};
  fake_.SetScript(s);
  Config disabled = Cfg();
  disabled.Enabled = false;
  auto models = Anthropic(disabled).ListModels(Context::Background());
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, (std::vector<std::string>{"claude-haiku-4", "claude-sonnet-5"}));
  EXPECT_EQ(fake_.server().Requests().back().target, "/v1/models?limit=100");
}

// An "error" event is classified as the refused request would have been.
TEST_F(AnthropicTest, AnErrorEventIsTheHTTPErrorOfItsType) {
  using Form = Script::StreamError::Form;
  struct Case {
    const char* name;
    Script::StreamError error;
    int status;
    const char* text;
    bool model, param, transient;
  };
  const Case cases[] = {
      {"overloaded",
       {Form::kProtocol, "overloaded_error", "", "Overloaded"},
       529,
       "HTTP 529: Overloaded",
       false,
       false,
       true},
      {"wrong key",
       {Form::kProtocol, "authentication_error", "", "invalid x-api-key"},
       401,
       "HTTP 401: invalid x-api-key",
       false,
       false,
       false},
      {"refused model",
       {Form::kProtocol, "not_found_error", "", "model: claude-9"},
       404,
       "HTTP 404: model: claude-9",
       true,
       false,
       false},
      {"rate limit",
       {Form::kProtocol, "rate_limit_error", "", "Number of requests too high"},
       429,
       "HTTP 429: Number of requests too high",
       false,
       false,
       true},
      {"bad parameter",
       {Form::kProtocol, "invalid_request_error", "", "max_tokens: too large"},
       400,
       "HTTP 400: max_tokens: too large",
       false,
       true,
       false},
      {"service failure",
       {Form::kProtocol, "api_error", "", "Internal server error"},
       500,
       "HTTP 500: Internal server error",
       false,
       false,
       true},
  };
  ChatRequest req;
  req.Messages = {{"user", "hi", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.end = Script::End::kError;
    s.end_after = 2;
    s.stream_error = c.error;
    fake_.SetScript(s);
    ChatResult r;
    Status st = Anthropic(Cfg()).Chat(Context::Background(), req, nullptr, &r);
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

TEST_F(AnthropicTest, ALoneSurrogateEscapeReadsAsAReplacementCharacter) {
  Script s;
  s.pieces = {"Hi \U0001F600", " there"};
  s.utf16_cut = true;
  fake_.SetScript(s);
  ChatRequest req;
  req.Messages = {{"user", "hi", {}}};
  ChatResult r;
  ASSERT_TRUE(Anthropic(Cfg()).Chat(Context::Background(), req, nullptr, &r));
  EXPECT_EQ(r.Text, "Hi \uFFFD\uFFFD there");
}

// The body ends a moment after "message_stop": reading it to its end keeps
// the connection for the next chat.
TEST_F(AnthropicTest, ChatsShareOneConnection) {
  Script s;
  s.end_delay = std::chrono::milliseconds(30);
  fake_.SetScript(s);
  ChatRequest req;
  req.Messages = {{"user", "hi", {}}};
  Anthropic p(Cfg());
  for (int i = 0; i < 4; ++i) {
    ChatResult r;
    ASSERT_TRUE(p.Chat(Context::Background(), req, nullptr, &r));
    EXPECT_EQ(r.Text, "Hello, world!");
  }
  EXPECT_EQ(fake_.server().Connections(), 1);
}

}  // namespace
}  // namespace ardun::providers
