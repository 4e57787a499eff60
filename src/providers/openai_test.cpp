/*
 * Drives the OpenAI-compatible client against a fake server that speaks the same protocol. Most
 * tests script how the fake answers or replace its chat handler with hand-written bytes, run one
 * chat through the Run helper, and compare the result, the deltas and the recorded request.
 * Together they cover the shape of requests, the ways a reply can end, failures before and inside
 * a stream, cancellation, redirects and the reuse of connections. The fixture is built anew for
 * each test, so scripts and recorded requests do not leak between tests.
 */
#include "providers/openai.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "model_fakes.h"
#include "providers/model_choice.h"

namespace ardun::providers {
namespace {

using fakes::FakeModelServer;
using fakes::Protocol;
using fakes::Request;
using fakes::Script;

class OpenAITest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a server that never started.
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }

  // The ID is a parameter because the client changes its request body by it; the rest is a
  // complete configuration that tests then break one field at a time.
  Config Cfg(const std::string& id = "openai") {
    Config c;
    c.ID = id;
    c.Label = id;
    c.BaseURL = fake_.BaseURL();
    c.APIKey = "sk-test-key";
    c.NeedsKey = true;
    c.Enabled = true;
    c.DefaultModel = "default-model";
    c.EmbedModel = "embed-model";
    return c;
  }

  static ChatRequest Hi() {
    ChatRequest req;
    req.Messages.push_back({"user", "hi", {}});
    return req;
  }

  // Needs at least one recorded request, so call it only after a chat or another call that reached
  // the server.
  Json LastBody() { return Json::parse(fake_.server().Requests().back().body); }

  // Runs a chat and collects the deltas.
  Status Run(const OpenAICompat& p, const ChatRequest& req, ChatResult* r,
             std::vector<std::string>* deltas = nullptr) {
    // `deltas` may be null for tests that look only at the final result.
    return p.Chat(
        Context::Background(), req,
        [&](std::string_view d) {
          if (deltas) deltas->emplace_back(d);
        },
        r);
  }

  FakeModelServer fake_{Protocol::kOpenAI};
};

TEST_F(OpenAITest, StreamsDeltasInOrderWithUsageAndFinishReason) {
  OpenAICompat p(Cfg());
  ChatResult r;
  std::vector<std::string> deltas;
  ASSERT_TRUE(Run(p, Hi(), &r, &deltas));
  // The pieces must arrive unmerged and in order; joined, they make the text checked next.
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hello", ", ", "world", "!"}));
  EXPECT_EQ(r.Text, "Hello, world!");
  EXPECT_EQ(r.Provider, "openai");
  EXPECT_EQ(r.Model, "fake-model");  // the model the stream reports
  EXPECT_EQ(r.PromptTokens, 11);
  EXPECT_EQ(r.CompletionTokens, 4);
  EXPECT_EQ(r.FinishReason, "stop");
  EXPECT_FALSE(r.Cached);
  Request sent = fake_.server().Requests().back();
  EXPECT_EQ(sent.path, "/v1/chat/completions");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer sk-test-key");
  // The request named no model, so the configured default was sent, although the result reports
  // the name from the stream.
  EXPECT_EQ(LastBody()["model"], "default-model");
}

TEST_F(OpenAITest, RequestBodyFollowsTheProvider) {
  struct Case {
    std::string id;
    int64_t max_tokens;
    const char* limit_key;  // nullptr: no limit sent
    // Whether "stream_options" is expected, which depends on the ID alone.
    bool usage;
  } cases[] = {
      {"openai", 512, "max_completion_tokens", true},
      {"mistral", 512, "max_tokens", false},
      {"groq", 100, "max_tokens", true},
      {"deepseek", 0, nullptr, true},
      {"openrouter", -3, nullptr, true},
      {"lmstudio", 7, "max_tokens", false},
  };
  for (const auto& c : cases) {
    OpenAICompat p(Cfg(c.id));
    ChatRequest req = Hi();
    req.MaxTokens = c.max_tokens;
    ChatResult r;
    ASSERT_TRUE(Run(p, req, &r)) << c.id;
    Json body = LastBody();
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body.contains("stream_options"), c.usage) << c.id;
    EXPECT_FALSE(body.contains("temperature"));
    // Both spellings are checked for every provider, so sending the right key together with the
    // wrong one also fails.
    for (const char* k : {"max_tokens", "max_completion_tokens"}) {
      bool want = c.limit_key && std::string(c.limit_key) == k;
      EXPECT_EQ(body.contains(k), want) << c.id << " " << k;
      if (want) {
        EXPECT_EQ(body[k], c.max_tokens);
      }
    }
  }
  ChatRequest warm = Hi();
  // 0.25 has an exact binary form, so it can be compared for equality after the trip through JSON.
  warm.Temperature = 0.25;
  ChatResult r;
  ASSERT_TRUE(Run(OpenAICompat(Cfg()), warm, &r));
  EXPECT_EQ(LastBody()["temperature"], 0.25);
}

TEST_F(OpenAITest, BuildMessagesShapesRolesAndImages) {
  OpenAICompat p(Cfg());
  ChatRequest req;
  // Each message covers one rule: a user message with images becomes a list of parts even with
  // empty text, an unknown role turns into "user", "system" is kept, and an assistant's image is
  // dropped.
  req.Messages = {
      {"user", "", {"data:image/png;base64,AAA", "https://example.com/b.png"}},
      {"tool", "result", {}},
      {"system", "be brief", {}},
      {"assistant", "ok", {"data:image/png;base64,BBB"}},
  };
  Json want = Json::parse(R"([
    {"role":"user","content":[{"type":"text","text":""},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}},
      {"type":"image_url","image_url":{"url":"https://example.com/b.png"}}]},
    {"role":"user","content":"result"},
    {"role":"system","content":"be brief"},
    {"role":"assistant","content":"ok"}])");
  EXPECT_EQ(p.BuildMessages(req), want);

  req.System = " ";  // white space counts as a system text
  Json with_system = p.BuildMessages(req);
  // The system text is put in front of the four messages, which makes five.
  EXPECT_EQ(with_system.size(), 5u);
  EXPECT_EQ(with_system[0], Json::parse(R"({"role":"system","content":" "})"));
}

TEST_F(OpenAITest, StreamEndings) {
  struct Case {
    const char* name;
    Script::End end;
    // How many pieces go out before the ending: 2 gives "Hello, " and 3 gives "Hello, world".
    // SIZE_MAX lets all of them through.
    size_t after;
    std::string finish;  // set on the script
    bool ok;
    std::string text;
  } cases[] = {
      {"complete", Script::End::kComplete, SIZE_MAX, "", true, "Hello, world!"},
      {"clean end without marker", Script::End::kNoEndMarker, 2, "", false, "Hello, "},
      {"connection cut", Script::End::kCut, 3, "", false, "Hello, world"},
  };
  // A closed stream and a cut connection must look the same to the caller: the same error, with
  // the text so far and the provider still in the result.
  for (const auto& c : cases) {
    Script s;
    s.end = c.end;
    s.end_after = c.after;
    fake_.SetScript(s);
    ChatResult r;
    Status st = Run(OpenAICompat(Cfg("mistral")), Hi(), &r);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "unexpected EOF") << c.name;
    }
    EXPECT_EQ(r.Text, c.text) << c.name;
    EXPECT_EQ(r.Provider, "mistral");
  }
}

TEST_F(OpenAITest, FinishReasonWithoutDoneSucceedsAndUsageOnlyChunkCounts) {
  fake_.server().Handle("POST", "/v1/chat/completions", [](const Request&) {
    fakes::Reply r;
    r.content_type = "text/event-stream";
    r.stream = [](fakes::Writer& w) {
      // A null finish reason does not count as an ending.
      w.Write("data: {\"choices\":[{\"delta\":{\"content\":\"A\"},\"finish_reason\":null}]}\n\n");
      // An event with empty data must be skipped and not parsed as JSON.
      w.Write("data: \n\n");
      // This chunk alone makes the reply complete, since no "[DONE]" follows.
      w.Write("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\n");
      // Comes after the finish reason, so the counts 5 and 1 are seen only if reading goes on past
      // it. Its empty "choices" adds no text.
      w.Write("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":1}}\n\n");
    };
    return r;
  });
  ChatResult r;
  ASSERT_TRUE(Run(OpenAICompat(Cfg()), Hi(), &r));
  EXPECT_EQ(r.Text, "A");
  EXPECT_EQ(r.FinishReason, "length");
  EXPECT_EQ(r.PromptTokens, 5);
  EXPECT_EQ(r.CompletionTokens, 1);
  EXPECT_EQ(r.Model, "default-model");  // the stream named none
}

TEST_F(OpenAITest, BadChunkEndsTheStream) {
  fake_.server().Handle("POST", "/v1/chat/completions", [](const Request&) {
    fakes::Reply r;
    r.content_type = "text/event-stream";
    r.stream = [](fakes::Writer& w) {
      // The first event yields "A". The second starts with "{" but does not parse, which must end
      // the chat before the "[DONE]" behind it can mark the reply complete.
      w.Write(
          "data: {\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\n\ndata: {oops\n\ndata: "
          "[DONE]\n\n");
    };
    return r;
  });
  ChatResult r;
  Status st = Run(OpenAICompat(Cfg()), Hi(), &r);
  ASSERT_FALSE(st);
  // The prefix tells a broken chunk from a failure that the server reported itself.
  EXPECT_TRUE(st.error().message().starts_with("stream chunk: ")) << st.error().message();
  EXPECT_EQ(r.Text, "A");
}

TEST_F(OpenAITest, AnErrorAnsweredWith200AsOneDocumentIsNoEmptyReply) {
  fake_.server().Handle("POST", "/v1/chat/completions", [](const Request&) {
    // The status is 200 and the type is JSON, so only a look inside the document can tell this
    // from a reply without choices.
    return fakes::Reply::JSON(fakes::OpenAIErrorBody("The model `gpt-9` does not exist"));
  });
  ChatResult r;
  Status st = Run(OpenAICompat(Cfg()), Hi(), &r);
  ASSERT_FALSE(st);
  // The status comes from the error object, not from the 200 on the wire.
  EXPECT_EQ(st.error().message(), "HTTP 400: The model `gpt-9` does not exist");
  EXPECT_TRUE(IsModelError(st.error()));
}

TEST_F(OpenAITest, JSONReplyIsReadWhole) {
  Script s;
  s.json_reply = true;
  fake_.SetScript(s);
  ChatResult r;
  std::vector<std::string> deltas;
  ASSERT_TRUE(Run(OpenAICompat(Cfg()), Hi(), &r, &deltas));
  // The whole text arrives as a single delta, so callers that only listen to deltas still get it.
  EXPECT_EQ(deltas, std::vector<std::string>{"Hello, world!"});
  EXPECT_EQ(r.FinishReason, "stop");
  EXPECT_EQ(r.PromptTokens, 11);
  EXPECT_EQ(r.Model, "default-model");  // a JSON reply's model is not used

  // One JSON document sent without saying so is read as an event stream.
  fake_.server().Handle("POST", "/v1/chat/completions", [](const Request&) {
    // Valid JSON, but sent as plain text. Nothing in it is an event, so the stream ends without a
    // marker.
    return fakes::Reply::Text(R"({"choices":[{"message":{"content":"x"}}]})");
  });
  Status st = Run(OpenAICompat(Cfg()), Hi(), &r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected EOF");
}

TEST_F(OpenAITest, RefusalCarriesTheVendorsMessage) {
  Script s;
  s.error_status = 404;
  s.error_message = "The model `gpt-9` does not exist";
  fake_.SetScript(s);
  ChatResult r;
  Status st = Run(OpenAICompat(Cfg()), Hi(), &r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "HTTP 404: The model `gpt-9` does not exist");
  EXPECT_EQ(st.error().status(), 404);
  // The message holds only the vendor's sentence; the raw body stays available on the error.
  EXPECT_NE(st.error().body().find("invalid_request_error"), std::string::npos);
  // A refused request returns before the provider and model are filled in.
  EXPECT_EQ(r.Provider, "");  // empty result
}

TEST_F(OpenAITest, NotConfiguredMakesNoRequest) {
  Config no_key = Cfg();
  no_key.APIKey = "";
  Config disabled = Cfg();
  disabled.Enabled = false;
  Config local = Cfg("lmstudio");
  local.APIKey = "";
  // With no key needed, the empty key above must not count against this provider.
  local.NeedsKey = false;
  EXPECT_FALSE(OpenAICompat(no_key).Configured());
  EXPECT_FALSE(OpenAICompat(disabled).Configured());
  EXPECT_TRUE(OpenAICompat(local).Configured());

  ChatResult r;
  Status st = Run(OpenAICompat(no_key), Hi(), &r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsNotConfigured(st.error()));
  auto models = OpenAICompat(no_key).ListModels(Context::Background());
  ASSERT_FALSE(models);
  EXPECT_TRUE(IsNotConfigured(models.error()));
  // Both refused calls, the chat and the listing, must have stopped before the network.
  EXPECT_TRUE(fake_.server().Requests().empty());

  // A disabled provider with a key still lists its models.
  auto listed = OpenAICompat(disabled).ListModels(Context::Background());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{"fake-model", "fake-model-mini"}));
}

TEST_F(OpenAITest, BaseURLSlashesAreTrimmed) {
  // Covers no slash, one and two, since all trailing slashes have to go and not just the last.
  for (const char* tail : {"", "/", "//"}) {
    Config c = Cfg();
    c.BaseURL = fake_.BaseURL() + tail;
    ChatResult r;
    ASSERT_TRUE(Run(OpenAICompat(c), Hi(), &r)) << tail;
    EXPECT_EQ(fake_.server().Requests().back().target, "/v1/chat/completions");
  }
}

TEST_F(OpenAITest, EmbeddingsFollowTheirIndex) {
  Script s;
  // The items come back out of order, so placing them by arrival would swap the two vectors.
  s.embeddings_shuffled = true;
  fake_.SetScript(s);
  auto v = OpenAICompat(Cfg()).Embed(Context::Background(), {"a", "bbb"});
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 2u);
  // The first number matches the length of the text and the second its position, so each vector
  // shows which input it belongs to.
  EXPECT_EQ((*v)[0], (std::vector<float>{1, 0, 0.5f}));
  EXPECT_EQ((*v)[1], (std::vector<float>{3, 1, 0.5f}));
  EXPECT_EQ(LastBody()["model"], "embed-model");

  Config none = Cfg();
  // The provider is otherwise complete, so the error must be "not supported" and not "not
  // configured".
  none.EmbedModel = "";
  auto unsupported = OpenAICompat(none).Embed(Context::Background(), {"a"});
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(IsNotSupported(unsupported.error()));
}

TEST_F(OpenAITest, CancellationStopsTheStreamWithTheTextSoFar) {
  Script s;
  // The stream never ends by itself; only the cancellation can finish this test.
  s.endless = true;
  s.piece_delay = std::chrono::milliseconds(5);
  fake_.SetScript(s);
  Context ctx = Context::Background().WithCancel();
  ChatResult r;
  int seen = 0;
  Status st = OpenAICompat(Cfg()).Chat(
      ctx, Hi(),
      [&](std::string_view) {
        // The third piece is "world". Its text is added before the callback runs, so the result
        // holds "Hello, world", and the context check after that chunk ends the chat.
        if (++seen == 3) ctx.Cancel();
      },
      &r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCanceled(st.error())) << st.error().message();
  EXPECT_EQ(r.Text, "Hello, world");
  EXPECT_EQ(seen, 3);  // nothing is delivered after the cancellation
}

TEST_F(OpenAITest, ExtraHeadersAreSentAndKeysStayHome) {
  // A second server on its own address, so that following the redirect leaves the host the key
  // belongs to.
  fakes::FakeServer elsewhere;
  elsewhere.Handle("POST", "/v1/chat/completions", [](const Request&) {
    return fakes::Reply::JSON(
        R"({"choices":[{"message":{"content":"moved"},"finish_reason":"stop"}]})");
  });
  ASSERT_TRUE(elsewhere.Start());
  fake_.server().Handle("POST", "/v1/chat/completions", [&](const Request&) {
    // Status 307 keeps the method and the body, so the chat arrives at the other server as the
    // same POST.
    return fakes::Reply::Redirect(elsewhere.URL() + "/v1/chat/completions", 307);
  });
  Config c = Cfg("openrouter");
  c.Headers = {{"HTTP-Referer", "https://ardun.example"}, {"X-Title", "Ardun AI"}};
  ChatResult r;
  ASSERT_TRUE(Run(OpenAICompat(c), Hi(), &r));
  EXPECT_EQ(r.Text, "moved");
  Request first = fake_.server().Requests().back();
  EXPECT_EQ(first.Header("Authorization"), "Bearer sk-test-key");
  EXPECT_EQ(first.Header("X-Title"), "Ardun AI");
  Request landed = elsewhere.Requests().back();
  // The key must not follow the redirect to another server, while the extra headers do.
  EXPECT_FALSE(landed.HasHeader("Authorization"));
  EXPECT_EQ(landed.Header("HTTP-Referer"), "https://ardun.example");
}

// Servers answer 200 and then report the failure inside the stream; it must be
// classified exactly as the refused request would have been.
TEST_F(OpenAITest, AnErrorInsideTheStreamIsTheHTTPErrorItStandsFor) {
  using Form = Script::StreamError::Form;
  struct Case {
    const char* name;
    // Carries the form of the error, its type, its code and its message; the fake writes them into
    // the stream.
    Script::StreamError error;
    int status;
    const char* text;
    // What IsModelError, IsParamError and IsTransient must answer for the resulting error.
    bool model, param, transient;
  };
  // The cases run from the most telling input to the least. A known code or a number gives the
  // status, as "403" becomes 403; without a code the type can, as "server_error" becomes 500; and
  // with only a message its wording has to tell a missing model, 404, from a general failure, 500.
  const Case cases[] = {
      {"wrong key",
       {Form::kProtocol, "invalid_request_error", "invalid_api_key", "Incorrect API key provided"},
       401,
       "HTTP 401: Incorrect API key provided",
       false,
       false,
       false},
      {"refused model",
       {Form::kProtocol, "invalid_request_error", "model_not_found",
        "The model `gpt-9` does not exist"},
       404,
       "HTTP 404: The model `gpt-9` does not exist",
       true,
       false,
       false},
      {"rate limit",
       {Form::kProtocol, "requests", "rate_limit_exceeded", "Slow down"},
       429,
       "HTTP 429: Slow down",
       false,
       false,
       true},
      {"numeric code",
       {Form::kProtocol, "", "403", "Forbidden here"},
       403,
       "HTTP 403: Forbidden here",
       false,
       false,
       false},
      {"bad parameter",
       {Form::kProtocol, "invalid_request_error", "", "Unsupported value: 'temperature'"},
       400,
       "HTTP 400: Unsupported value: 'temperature'",
       false,
       true,
       false},
      {"server error",
       {Form::kProtocol, "server_error", "", "The server had an error"},
       500,
       "HTTP 500: The server had an error",
       false,
       false,
       true},
      {"flat overloaded",
       {Form::kFlat, "overloaded", "", "Server is busy"},
       503,
       "HTTP 503: Server is busy",
       false,
       false,
       true},
      {"flat untyped missing model",
       {Form::kFlat, "Error", "", "model 'qwen9' not found"},
       404,
       "HTTP 404: model 'qwen9' not found",
       true,
       false,
       false},
      {"bare missing model",
       {Form::kBare, "", "", "model \"llama9\" not found, try pulling it"},
       404,
       "HTTP 404: model \"llama9\" not found, try pulling it",
       true,
       false,
       false},
      {"bare failure",
       {Form::kBare, "", "", "llama runner process has terminated"},
       500,
       "HTTP 500: llama runner process has terminated",
       false,
       false,
       true},
  };
  // Shared by all cases, so an error in one chat must leave nothing behind for the next.
  OpenAICompat p(Cfg("lmstudio"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.end = Script::End::kError;
    // The failure follows the pieces "Hello" and ", ", which accounts for the text and the two
    // deltas checked below.
    s.end_after = 2;
    s.stream_error = c.error;
    fake_.SetScript(s);
    ChatResult r;
    std::vector<std::string> deltas;
    Status st = Run(p, Hi(), &r, &deltas);
    ASSERT_FALSE(st);
    const Error& e = st.error();
    // The kind must be that of a refused request, because callers decide by kind and status and
    // never see that the stream began with 200.
    EXPECT_TRUE(e.Is(ErrorKind::kHTTP));
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(IsModelError(e), c.model);
    EXPECT_EQ(IsParamError(e), c.param);
    EXPECT_EQ(IsTransient(e), c.transient);
    // The text streamed before the failure is kept.
    EXPECT_EQ(r.Text, "Hello, ");
    EXPECT_EQ(deltas.size(), 2u);
  }
}

TEST_F(OpenAITest, ALoneSurrogateEscapeReadsAsAReplacementCharacter) {
  Script s;
  // The emoji lies outside the basic plane, so JSON escapes it as two surrogates.
  s.pieces = {"Hi \U0001F600", " there"};
  // Splits that pair between two chunks, so neither chunk holds a whole character.
  s.utf16_cut = true;
  fake_.SetScript(s);
  ChatResult r;
  std::vector<std::string> deltas;
  ASSERT_TRUE(Run(OpenAICompat(Cfg()), Hi(), &r, &deltas));
  // Each half is replaced on its own, which gives two replacement characters: one ends the first
  // delta and one begins the second. The chat must go on and not fail on the broken escape.
  EXPECT_EQ(r.Text, "Hi \uFFFD\uFFFD there");
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hi \uFFFD", "\uFFFD there"}));
}

// The body ends a moment after "[DONE]": reading it to its end keeps the
// connection for the next chat.
TEST_F(OpenAITest, ChatsShareOneConnection) {
  Script s;
  s.end_delay = std::chrono::milliseconds(30);
  fake_.SetScript(s);
  OpenAICompat p(Cfg());
  // Run one after another; every chat after the first can reuse the connection only if the one
  // before read its body to the end.
  for (int i = 0; i < 4; ++i) {
    ChatResult r;
    ASSERT_TRUE(Run(p, Hi(), &r));
    EXPECT_EQ(r.Text, "Hello, world!");
  }
  // A listing is a different kind of request but must find the same idle connection.
  ASSERT_TRUE(p.ListModels(Context::Background()));
  EXPECT_EQ(fake_.server().Connections(), 1);
}

// The page tests' fake: the last user message echoed a word at a time, a tool
// block for the tool prompt, and a short answer once the tool's result is in.
TEST_F(OpenAITest, EchoFakeAnswersFromTheConversation) {
  Script s;
  s.echo.on = true;
  // In lower case here, while one case below sends it in capitals, so the fake has to match it
  // without regard to case.
  s.echo.tool_prompt = "write the file";
  s.echo.tool_reply = R"(<tool>{"name":"fs.write","args":{"path":"/tmp/n.txt"}}</tool>)";
  // Limits the story to "Once upon a time there", as the last case expects.
  s.echo.story_words = 5;
  fake_.SetScript(s);
  OpenAICompat p(Cfg());
  struct Case {
    std::vector<Message> messages;
    std::string text;
    // A lower bound and not an exact count, so the cases do not depend on exactly how the fake
    // splits its text.
    size_t min_deltas;
  } cases[] = {
      {{{"user", "first", {}}, {"assistant", "ok", {}}, {"user", "say <b>hi</b> there", {}}},
       "You said: say <b>hi</b> there",
       4},
      {{{"user", "Please WRITE THE FILE now", {}}}, s.echo.tool_reply, 2},
      {{{"user", "write the file", {}},
        {"assistant", s.echo.tool_reply, {}},
        {"user", "TOOL RESULT (fs.write):\nwritten", {}}},
       s.echo.after_tool,
       2},
      {{{"user", "a long story", {}}}, "You said: a long story\n\nOnce upon a time there", 9},
  };
  // The conversation is sent whole each time, and the last user message decides the answer. In the
  // third case the tool prompt is still present in an earlier message, yet the tool's result comes
  // last, so the short closing answer is expected and not a second tool block.
  for (const Case& c : cases) {
    ChatRequest req;
    req.Messages = c.messages;
    ChatResult r;
    std::vector<std::string> deltas;
    ASSERT_TRUE(Run(p, req, &r, &deltas));
    EXPECT_EQ(r.Text, c.text);
    // Makes sure the reply really came in pieces, which the joined text alone would not show.
    EXPECT_GE(deltas.size(), c.min_deltas) << c.text;
  }
}

}  // namespace
}  // namespace ardun::providers
