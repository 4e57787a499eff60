/*
 * Checks model choice and error classes, first with tables of inputs and expected results, then
 * with errors that a client brings back from a fake model server. The class table compares four
 * answers per error, so a pattern that starts to match too much shows up as well as one that stops
 * matching. The server tests share a fixture that starts a fresh server for each test and sends
 * one chat request per script. The last of them stops its server before the final call, so a step
 * that needs the server must go before that point.
 */
#include "providers/model_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "model_fakes.h"
#include "providers/openai.h"
#include "providers/provider.h"

namespace ardun::providers {
namespace {

using fakes::FakeModelServer;
using fakes::Protocol;
using fakes::Script;
using List = std::vector<std::string>;

// The two "xai" rows take different paths. When grok-4 is listed, the exact pattern "^grok-4$"
// settles it before versions are compared. Without it "^grok-4" fits both names, and grok-4-0709
// with {4, 709} beats grok-4-fast with {4}. In the gemma3 row NonChat rejects both names, so the
// first one is returned as the last resort.
TEST(PickModel, ChoosesByPreferenceAndVersion) {
  struct Case {
    const char* provider;
    List models;
    const char* want;
  } cases[] = {
      // First pattern wins; 5 is newer than 4.1; gpt-4o-mini does not match it.
      {"openai",
       {"gpt-4o-mini", "gpt-4.1-mini", "gpt-5-mini", "gpt-5", "text-embedding-3-small",
        "whisper-1"},
       "gpt-5-mini"},
      // "-pro" names are not chat models; the "models/" prefix goes.
      {"google",
       {"models/gemini-2.5-pro", "models/gemini-2.0-flash", "models/gemini-2.5-flash"},
       "gemini-2.5-flash"},
      {"google", {"gemini-2.5-pro", "gemini-1.5-pro"}, "gemini-2.5-pro"},
      // "sonar" rescues sonar-pro from the -pro exclusion.
      {"perplexity", {"sonar", "sonar-pro"}, "sonar-pro"},
      // No patterns: the first chat model, else the first name.
      {"ollama", {"nomic-embed-text", "llama3.1:8b", "qwen2.5:7b"}, "llama3.1:8b"},
      {"ollama", {"gemma3:4b", "gemma3:12b"}, "gemma3:4b"},
      // Dated snapshots never beat the undated name.
      {"openai", {"gpt-4o-mini-2024-07-18", "gpt-4o-mini"}, "gpt-4o-mini"},
      {"anthropic",
       {"claude-3-5-haiku-20241022", "claude-sonnet-4-5", "claude-sonnet-4-0"},
       "claude-sonnet-4-5"},
      // A longer key is newer; equal keys prefer the shorter name.
      {"xai", {"grok-3", "grok-4", "grok-4-0709"}, "grok-4"},
      {"xai", {"grok-4-fast", "grok-4-0709"}, "grok-4-0709"},
      {"hermes", {"Hermes-3-70B", "Hermes-4-405B", "other"}, "Hermes-4-405B"},
      {"openai", {"  ", ""}, ""},
      {"openai", {}, ""},
      {"openai", {"  gpt-5  "}, "gpt-5"},
  };
  for (const auto& c : cases) {
    // The rows share this one line, so the provider and the list are printed to tell which row
    // failed.
    EXPECT_EQ(PickModel(c.provider, c.models), c.want)
        << c.provider << " " << ::testing::PrintToString(c.models);
  }
}

TEST(PickModel, VersionOrdering) {
  // The dot merely separates two runs of digits, so versions aren't decimals: 4.10 would rank
  // above 4.9.
  EXPECT_EQ(versionKey("gpt-4.1-mini"), (std::vector<int64_t>{4, 1}));
  // The number is beyond 64 bits and must be clamped, not read as 0.
  EXPECT_EQ(versionKey("x-99999999999999999999999"), (std::vector<int64_t>{INT64_MAX}));
  // {4, 5} against {4}: the keys agree as far as the shorter one goes, so the longer is newer.
  EXPECT_TRUE(newer("claude-sonnet-4-5", "claude-sonnet-4"));
  // Both keys are {4}, so the shorter name wins; the next line checks that the reverse doesn't
  // hold too.
  EXPECT_TRUE(newer("gpt-4o", "gpt-4o-mini"));
  EXPECT_FALSE(newer("gpt-4o-mini", "gpt-4o"));
  EXPECT_FALSE(newer("abc-1", "xyz-1"));  // equal length: neither is newer
  EXPECT_FALSE(newer("xyz-1", "abc-1"));
}

TEST(Vision, SeesImagesAndPick) {
  // One name has blanks round it and one has the "models/" prefix, so SeesImages must cope with
  // both by itself. PickVisionModel hands it names that are already cleaned.
  for (const char* yes : {"llava:7b", "gpt-4o-mini", "claude-3-haiku", "models/gemini-2.0-flash",
                          "qwen2.5vl:7b", "llama3.2-vision:11b", " moondream "}) {
    EXPECT_TRUE(SeesImages(yes)) << yes;
  }
  for (const char* no : {"llama3.1:8b", "", "   ", "gpt-3.5-turbo", "mistral-small-3.0"}) {
    EXPECT_FALSE(SeesImages(no)) << no;
  }
  // moondream is listed last and still wins, because its pattern is the first in the preference
  // list. The next check lists it first, to show that position makes no difference.
  EXPECT_EQ(PickVisionModel({"llama3.2-vision:11b", "llava:7b", "moondream:1.8b"}),
            "moondream:1.8b");
  EXPECT_EQ(PickVisionModel({"moondream:1.8b", "llava:7b"}), "moondream:1.8b");
  // No preference pattern fits a claude name, so this is the fallback: the first name that sees
  // images, returned without its prefix.
  EXPECT_EQ(PickVisionModel({"llama3.1:8b", "models/claude-3-haiku"}), "claude-3-haiku");
  EXPECT_EQ(PickVisionModel({"llama3.1:8b", " "}), "");
}

TEST(ErrorClasses, Table) {
  struct Case {
    // The second argument of Error::HTTP is the body, which the classes search. The third goes
    // into the message, which they don't read for HTTP errors, so a plain "x" will do.
    Error err;
    // The expected answers of IsModelError, IsParamError, IsVisionError and IsTransient. Rows fill
    // them by position, so a new field must go at the end or the rows will shift.
    bool model, param, vision, transient;
  } cases[] = {
      {Error::HTTP(404, "nothing here", "nothing here"), true, false, false, false},
      {Error::HTTP(404, R"({"error":{"message":"model does not support image input"}})", "x"),
       false, false, true, false},
      {Error::HTTP(400, "Invalid value for temperature", "x"), false, true, false, false},
      {Error::HTTP(400, "max_tokens is too large", "x"), false, true, false, false},
      {Error::HTTP(400, "The model `gpt-9` does not exist", "x"), true, false, false, false},
      {Error::HTTP(400, "messages: missing field", "x"), false, false, false, false},
      {Error::HTTP(422, "image_url is only supported by certain models", "x"), false, false, true,
       false},
      {Error::HTTP(410, "this model was retired", "x"), true, false, false, false},
      {Error::HTTP(403, "forbidden", "x"), false, false, false, false},
      // "model" in a failure about something else is no model error.
      {Error::HTTP(
           400,
           R"({"error":{"message":"This model's maximum context length is 8192 tokens. )"
           R"(However, your messages resulted in 9120 tokens.","type":)"
           R"("invalid_request_error","param":"messages","code":"context_length_exceeded"}})",
           "x"),
       false, false, false, false},
      {Error::HTTP(400, "This model's maximum context length is 8192 tokens", "x"), false, false,
       false, false},
      {Error::HTTP(
           403,
           R"({"error":{"message":"You have insufficient permissions for this operation. )"
           R"(Missing scopes: api.model.read.","type":"invalid_request_error","code":null}})",
           "x"),
       false, false, false, false},
      {Error::HTTP(403, "Missing scopes: api.model.read", "x"), false, false, false, false},
      // The service's own code, and the usual ways of saying a model is missing.
      {Error::HTTP(400, R"({"error":{"message":"nope","code":"model_not_found"}})", "x"), true,
       false, false, false},
      {Error::HTTP(400, "Model Not Exist", "x"), true, false, false, false},
      {Error::HTTP(400, "openai/gpt-9 is not a valid model ID", "x"), true, false, false, false},
      {Error::HTTP(400, "Invalid model: mistral-huge", "x"), true, false, false, false},
      {Error::HTTP(422, "unknown model 'llama9'", "x"), true, false, false, false},
      {Error::HTTP(404,
                   R"({"error":{"code":404,"message":"models/gemini-9 is not found",)"
                   R"("status":"NOT_FOUND"}})",
                   "x"),
       true, false, false, false},
      {Error::HTTP(401, "model", "x"), false, false, false, false},
      {Error::HTTP(429, "slow down", "x"), false, false, false, true},
      {Error::HTTP(500, "", "x"), false, false, false, true},
      {Error::HTTP(503, "", "x"), false, false, false, true},
      {Error::HTTP(501, "", "x"), false, false, false, false},
      // The Messages API's "overloaded" status.
      {Error::HTTP(529, "", "x"), false, false, false, true},
      // The kind survives wrapping.
      {Error::HTTP(404, "", "x").Wrap("chat: %w"), true, false, false, false},
      {Error::Canceled(), false, false, false, false},
      {Error::DeadlineExceeded().Wrap("Post \"u\": %w"), false, false, false, false},
      {ErrNotConfigured(), false, false, false, false},
      {ErrNotSupported().Wrap("embed: %w"), false, false, false, false},
      {Error("unexpected EOF"), false, false, false, true},
  };
  for (const auto& c : cases) {
    // Names the row when a check below fails. The body is included because many rows have the same
    // status and message.
    SCOPED_TRACE(c.err.message() + " / " + c.err.body());
    // EXPECT rather than ASSERT, so one row reports each wrong class and the remaining rows still
    // run.
    EXPECT_EQ(IsModelError(c.err), c.model);
    EXPECT_EQ(IsParamError(c.err), c.param);
    EXPECT_EQ(IsVisionError(c.err), c.vision);
    EXPECT_EQ(IsTransient(c.err), c.transient);
  }
}

TEST(Friendly, Sentences) {
  // The rows with "API Key" and "QUOTA" hold because Friendly lowers the body before searching it.
  // The two 429 rows differ just in the body, which decides between an empty account and a passing
  // limit.
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Error::HTTP(401, "", "bad"), "X rejected the API key. Check it in Settings → AI models."},
      {Error::HTTP(400, "Incorrect API Key provided", "bad"),
       "X rejected the API key. Check it in Settings → AI models."},
      {Error::HTTP(402, "", "pay"), "X says the account has no credit or quota left."},
      {Error::HTTP(429, "You exceeded your current QUOTA", "q"),
       "X says the account has no credit or quota left."},
      {Error::HTTP(429, "", "slow"), "X is rate-limiting requests. Try again in a moment."},
      {Error::HTTP(403, "", "no"),
       "X refused access (403). The key may not have permission for this model."},
      {Error::HTTP(404, "gone", "gone"), "X: HTTP 404: gone"},
      {Error::HTTP(503, "", "down"), "X is having problems right now (503)."},
      {ErrNotConfigured().Wrap("chat: %w"),
       "X isn't set up yet. Add a key in Settings → AI models."},
      {Error("Post \"u\": dial tcp 127.0.0.1:1: connect: connection refused"),
       "Couldn't reach X. Check your internet connection (or that the local server is running)."},
      {Error("decode response: bad"), "X: decode response: bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(Friendly("X", c.err), c.want) << c.err.message();
}

// A reply cut short says why in the service's own words: an error object in
// the stream names no status, so none is shown.
TEST(CutOffReason, KeepsTheServicesWords) {
  // The first row has a type in its body, but the result comes from the message alone, without
  // "HTTP 503: ". In the second, nothing but blanks remains after the prefix is cut, which selects
  // the sentence for an unknown reason.
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Error::HTTP(503, R"({"error":{"type":"overloaded_error"}})", "Overloaded"), "X: Overloaded"},
      {Error::HTTP(500, "", "  "), "X stopped without saying why"},
      {Error("connection closed before the end of the stream"),
       "X: connection closed before the end of the stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutOffReason("X", c.err), c.want) << c.err.message();
}

// The classes must hold for the errors our HTTP layer really produces.
class AdapterErrors : public ::testing::Test {
 protected:
  // Runs one chat call against the fake server and returns its status. The script must be set
  // before the call, which blocks until the reply ends or fails. The client is built anew for each
  // call, so a test can change the script and call again.
  Status ChatWith(const Script& script, const Context& ctx = Context::Background()) {
    fake_.SetScript(script);
    Config c;
    c.ID = "openai";
    c.BaseURL = fake_.BaseURL();
    c.APIKey = "sk-test";
    c.NeedsKey = true;
    c.Enabled = true;
    c.DefaultModel = "gpt-9";
    OpenAICompat p(c);
    ChatRequest req;
    req.Messages.push_back({"user", "hi", {}});
    ChatResult r;
    // The reply in `r` is dropped, as the tests look at the status alone.
    return p.Chat(ctx, req, nullptr, &r);
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a server
  // that didn't start.
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }
  FakeModelServer fake_{Protocol::kOpenAI};
};

TEST_F(AdapterErrors, ServiceRefusalsAreClassified) {
  Script s;
  s.error_status = 404;
  s.error_message = "The model `gpt-9` does not exist or you do not have access to it.";
  Status st = ChatWith(s);
  // A Status is false on failure. This is asserted because the checks after it read the error,
  // which a successful call wouldn't have.
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsModelError(st.error()));
  EXPECT_FALSE(IsTransient(st.error()));

  s.error_status = 400;
  s.error_message = "Unsupported parameter: 'max_tokens' is not supported with this model.";
  st = ChatWith(s);
  ASSERT_FALSE(st);
  // The text fits ParamErrorRE twice, by "Unsupported parameter" and by "max_tokens".
  EXPECT_TRUE(IsParamError(st.error()));

  s.error_status = 401;
  s.error_message = "Incorrect API key provided";
  st = ChatWith(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(Friendly("OpenAI", st.error()),
            "OpenAI rejected the API key. Check it in Settings → AI models.");

  // The message from the 401 step is still in `s`. It has no influence here, since IsTransient
  // judges HTTP errors by their status alone.
  s.error_status = 503;
  st = ChatWith(s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsTransient(st.error()));
}

TEST_F(AdapterErrors, TransportFailuresAreTransientAndUnreachable) {
  Script s;
  // No error status is set: the failure comes from a reply that ends early, not from a refusal.
  s.end = Script::End::kCut;
  s.end_after = 1;
  Status st = ChatWith(s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsTransient(st.error())) << st.error().message();

  // A call the caller cancelled is not retried.
  Script slow;
  // The reply has no end of its own, so the call can finish only through the cancellation. With 20
  // ms between pieces, a cancel after about 100 ms arrives while the reply is still running.
  slow.endless = true;
  slow.piece_delay = std::chrono::milliseconds(20);
  Context ctx = Context::Background().WithCancel();
  // Started before the call, because ChatWith blocks this thread. WaitFor serves as the delay, and
  // the comma runs Cancel after it. The lambda holds `ctx` by reference, so `ctx` must outlive the
  // thread.
  std::thread canceller([&] { ctx.WaitFor(std::chrono::milliseconds(100)), ctx.Cancel(); });
  st = ChatWith(slow, ctx);
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_FALSE(IsTransient(st.error())) << st.error().message();

  // From here on nothing answers at the address, so the next call fails while connecting and its
  // script isn't played.
  fake_.Stop();
  st = ChatWith(Script{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsTransient(st.error()));
  EXPECT_FALSE(IsModelError(st.error()));
  // The label is just text for the sentence; the client is the same as before. The check depends
  // on the transport's wording, because IsUnreachable looks for "no such host", "dial tcp" or
  // "timeout" in the message. Rewording those errors would turn this sentence into the plain one
  // with the raw message.
  EXPECT_EQ(Friendly("Ollama", st.error()),
            "Couldn't reach Ollama. Check your internet connection (or that the local server is "
            "running).")
      << st.error().message();
}

}  // namespace
}  // namespace ardun::providers
