/*
 * Drives `chatWithRecovery` through retries, fallback, model repair, request trimming, caching and
 * cancellation. The first tests queue replies on fake providers with `Push`; a fake with nothing
 * queued gives a default success, so an unexpected extra call shows up as an answer or a higher
 * call count. After a run they compare the reply with what the fixture recorded: waits, events,
 * balancer counts and cache size. The `CallWireTest` cases send the same calls through the real
 * OpenAI-compatible adapter to a local fake server, where a script stays in force until another
 * replaces it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text.h"
#include "brain/brain.h"
#include "brain/test_util.h"
#include "model_fakes.h"
#include "providers/model_choice.h"
#include "providers/openai.h"

namespace ardun::brain {
namespace {

using namespace std::chrono_literals;
using testing::BrainTest;
using testing::Fail;
using testing::Say;
using testing::Turn;

using CallTest = BrainTest;

TEST_F(CallTest, RateLimitedTwiceThenAnswersAfterTwoWaits) {
  auto a = Add("a");
  a->Push(Fail(429, "slow down"));
  a->Push(Fail(429, "slow down"));
  a->Push(Say("finally"));

  auto reply = brain_->chatWithRecovery(ctx_, nullptr, RouteTo("a", "m"), Ask("hi"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Result.Text, "finally");
  EXPECT_FALSE(reply->Incomplete);
  EXPECT_EQ(reply->Route.Provider, "a");
  EXPECT_EQ(a->Calls().size(), 3u);
  // Three calls have two gaps between them, and the second wait is twice the first.
  EXPECT_EQ(Waits(), (std::vector<std::chrono::milliseconds>{400ms, 800ms}));
  // The mood is sent once per wait, not once per call, so two waits give two events.
  EXPECT_EQ(Events("brain:mood"), (std::vector<Json>{"thinking", "thinking"}));
  EXPECT_TRUE(Events("brain:notice").empty());
  EXPECT_EQ(Balance("a").OK, 1);  // retries within one candidate count once
  EXPECT_EQ(Balance("a").Fail, 0);
}

TEST_F(CallTest, ThreeTransientFailuresMoveToTheNextCandidate) {
  auto a = Add("a");
  auto b = Add("b", "b-default");
  // Three failures use up the attempts for one candidate: a fourth call to "a" would get its
  // default success and "b" would stay unused.
  for (int i = 0; i < 3; ++i) a->Push(Fail(503, "overloaded"));

  auto reply = brain_->chatWithRecovery(ctx_, nullptr, RouteTo("a", "m", {"b"}), Ask("hi"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Result.Text, "answer from b");
  EXPECT_EQ(a->Calls().size(), 3u);
  ASSERT_EQ(b->Calls().size(), 1u);
  // The fallback list names providers without models, so "b" runs with its own default model and
  // not with the "m" asked of "a".
  EXPECT_EQ(b->Calls()[0].Model, "b-default");

  std::string friendly = providers::Friendly("Label-a", Error::HTTP(503, "overloaded", "x"));
  auto notices = Events("brain:notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], (Json{{"kind", "provider-error"}, {"provider", "a"}, {"text", friendly}}));
  auto routes = Events("brain:route");
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0]["provider"], "b");
  // The failure text is put on one line and cut to 120 characters before it goes into the route
  // reason, while the notice above carries it whole.
  EXPECT_EQ(routes[0]["reason"], "recovered via fallback after: " + text::OneLine(friendly, 120));
  EXPECT_EQ(reply->Route.Reason, routes[0]["reason"].get<std::string>());
  // The balancer counts candidates, not attempts: three failed calls to "a" make one failure.
  EXPECT_EQ(Balance("a").Fail, 1);
  EXPECT_EQ(Balance("b").OK, 1);
}

TEST_F(CallTest, SkippedCandidatesLeaveAnEmptyFallbackReason) {
  // An unconfigured provider and an unregistered name are both passed over without an error. With
  // no failure to quote, the reason ends right after the colon and no notice is sent, but the
  // change of route is still announced.
  Add("a", "m", /*configured=*/false);
  Add("b", "b-default");
  auto reply =
      brain_->chatWithRecovery(ctx_, nullptr, RouteTo("a", "m", {"missing", "b"}), Ask("hi"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Route.Provider, "b");
  EXPECT_EQ(reply->Route.Model, "b-default");
  EXPECT_EQ(reply->Route.Reason, "recovered via fallback after: ");
  EXPECT_EQ(Events("brain:route").size(), 1u);
  EXPECT_TRUE(Events("brain:notice").empty());
}

TEST_F(CallTest, EveryCandidateFailingGivesTheLastFriendlyText) {
  auto a = Add("a");
  // One failure is enough here because a 401 is not retried. A second call would find the queue
  // empty and succeed, and the test would fail at the `ASSERT_FALSE`.
  a->Push(Fail(401, "bad key"));
  auto reply = brain_->chatWithRecovery(ctx_, nullptr, RouteTo("a", "m"), Ask("hi"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(),
            providers::Friendly("Label-a", Error::HTTP(401, "bad key", "bad key")));

  // With no candidate to try there is no last error to make friendly, so a fixed text is returned.
  auto none = brain_->chatWithRecovery(ctx_, nullptr, RouteTo("nobody", "m"), Ask("hi"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no provider available");
}

TEST_F(CallTest, ModelRepairAsksTheHookOnce) {
  auto a = Add("a");
  auto b = Add("b");
  // Records what the hook is asked with. It receives the provider's ID ("a"), not the name of the
  // model that failed.
  std::vector<std::string> asked;
  // Captured by reference, so the second half of the test can change what the same hook answers.
  std::string answer = "good-model";
  brain_->FixModel = [&](const Context&, std::string_view id) -> std::optional<std::string> {
    asked.emplace_back(id);
    return answer;
  };

  a->Push(Fail(404, "model not found"));
  auto fixed = brain_->chatWithRecovery(ctx_, nullptr, RouteTo("a", "old-model", {"b"}), Ask("hi"));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(asked, std::vector<std::string>{"a"});
  ASSERT_EQ(a->Calls().size(), 2u);
  EXPECT_EQ(a->Calls()[1].Model, "good-model");
  EXPECT_EQ(fixed->Route.Model, "good-model");
  EXPECT_EQ(fixed->Route.Reason, "switched to good-model (previous model unavailable)");
  ASSERT_EQ(Events("brain:route").size(), 1u);
  EXPECT_EQ(Events("brain:route")[0]["model"], "good-model");
  // The repaired model is tried on the same provider before any fallback, so "b" is not called.
  EXPECT_TRUE(b->Calls().empty());

  // The hook answering the same model makes no extra call: notice, then fallback.
  answer = "same-model";
  a->Push(Fail(404, "model not found"));
  auto moved = brain_->chatWithRecovery(ctx_, nullptr, RouteTo("a", "same-model", {"b"}), Ask("x"));
  ASSERT_TRUE(moved);
  // Two calls from the first half plus one here: repeating the model that was just refused would
  // only fail again.
  EXPECT_EQ(a->Calls().size(), 3u);
  EXPECT_EQ(moved->Route.Provider, "b");
  // The count covers both halves, so the successful repair above sent no notice.
  EXPECT_EQ(Events("brain:notice").size(), 1u);
}

TEST_F(CallTest, RefusedParametersAreRemovedOnce) {
  auto a = Add("a");
  providers::ChatRequest req = Ask("hi");
  // Both optional parameters are set, though the refusal below names just the temperature.
  req.Temperature = 0.7;
  req.MaxTokens = 100;
  a->Push(Fail(400, "Unsupported value: temperature"));
  ASSERT_TRUE(brain_->chatWithRecovery(ctx_, nullptr, RouteTo("a", "m"), req));
  ASSERT_EQ(a->Calls().size(), 2u);
  EXPECT_TRUE(a->Calls()[0].Temperature.has_value());
  EXPECT_FALSE(a->Calls()[1].Temperature.has_value());
  // Both parameters go in a single step, whichever one the service named; 0 stands for no limit
  // set.
  EXPECT_EQ(a->Calls()[1].MaxTokens, 0);

  // Nothing to remove: no second call for this candidate.
  a->Push(Fail(400, "Unsupported value: temperature"));
  // This request carries neither parameter, so a repeat would be identical. The 400 ends the
  // candidate, and the total rises from two calls to three.
  EXPECT_FALSE(brain_->chatWithRecovery(ctx_, nullptr, RouteTo("a", "m"), Ask("plain")));
  EXPECT_EQ(a->Calls().size(), 3u);
}

TEST_F(CallTest, VisionRefusalDropsTheImagesWithTheNoteOnce) {
  auto a = Add("a");
  const std::string note =
      "\n\n[The user attached a picture, but the selected model (gpt-4o) cannot see images, so "
      "it was not sent. Tell them plainly that you cannot see the picture (choose an "
      "image-capable model in Settings → AI models).]";
  // Both rounds use the same provider and model. Each one first sends the picture, is refused, and
  // repeats without it, which makes four calls but a single notice.
  for (int round = 0; round < 2; ++round) {
    a->Push(Fail(400, "this model does not support image input"));
    auto reply = brain_->chatWithRecovery(ctx_, nullptr, RouteTo("a", "gpt-4o"),
                                          Ask("what is this?", {"data:image/png;base64,AA"}));
    ASSERT_TRUE(reply) << reply.error().message();
  }
  auto calls = a->Calls();
  // Four calls also show that the second round was not answered from the cache with the first
  // round's reply.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Messages[0].Images.size(), 1u);
  EXPECT_TRUE(calls[1].Messages[0].Images.empty());
  // The note is appended to the user's own text, so the model can explain why it did not see the
  // picture.
  EXPECT_EQ(calls[1].Messages[0].Content, "what is this?" + note);
  auto notices = Events("brain:notice");
  ASSERT_EQ(notices.size(), 1u);  // once per provider and model
  EXPECT_EQ(notices[0]["kind"], "vision-unsupported");
  EXPECT_EQ(notices[0]["text"],
            "Label-a model gpt-4o can't see images. Install a vision model or pick one in "
            "Settings → AI models.");
  EXPECT_EQ(cache_->Len(), 0);  // a reply to a stripped request is never cached
}

TEST_F(CallTest, PartialStreamIsKeptMarkedAndNeverCached) {
  auto a = Add("a");
  auto b = Add("b");
  // The turn delivers two pieces of text and then fails. Text already streamed cannot be taken
  // back, so another attempt would show the user a second answer after "Hello".
  a->Push(Turn{{"Hel", "lo"}, Error::HTTP(500, "boom", "boom")});
  std::string streamed;
  auto reply = brain_->chatWithRecovery(
      ctx_, [&](std::string_view d) { streamed += d; }, RouteTo("a", "m", {"b"}), Ask("hi"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->Incomplete);
  EXPECT_EQ(reply->Result.Text, "Hello");
  EXPECT_EQ(streamed, "Hello");
  EXPECT_EQ(a->Calls().size(), 1u);  // no retry after text
  EXPECT_TRUE(b->Calls().empty());   // and no fallback
  EXPECT_EQ(Events("brain:notice").size(), 1u);
  EXPECT_EQ(cache_->Len(), 0);
  // The caller gets a usable reply, yet the provider is still charged with a failure.
  EXPECT_EQ(Balance("a").Fail, 1);
}

TEST_F(CallTest, TheSameRequestAgainComesFromTheCache) {
  auto a = Add("a");
  a->Push(Turn{{"cached ", "answer"}, std::nullopt});
  auto first = brain_->chatWithRecovery(ctx_, nullptr, RouteTo("a", "m"), Ask("hi"));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Result.Cached);

  std::vector<std::string> deltas;
  auto second = brain_->chatWithRecovery(
      ctx_, [&](std::string_view d) { deltas.emplace_back(d); }, RouteTo("a", "m"), Ask("hi"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Result.Cached);
  // A hit replays the stored text as one delta, although it first arrived in two pieces. The
  // callback plays no part in the match: the first request had none.
  EXPECT_EQ(deltas, std::vector<std::string>{"cached answer"});
  EXPECT_EQ(a->Calls().size(), 1u);
  EXPECT_EQ(Balance("a").OK, 1);  // the hit never reached the balancer

  // A reply that asks for a tool is never cached.
  a->Push(Say("<tool>{\"name\":\"time.now\"}</tool>"));
  // The first call takes the queued tool request and the second gets the default answer. Both
  // reach the provider, which brings the total from one to three.
  ASSERT_TRUE(brain_->chatWithRecovery(ctx_, nullptr, RouteTo("a", "m"), Ask("time?")));
  ASSERT_TRUE(brain_->chatWithRecovery(ctx_, nullptr, RouteTo("a", "m"), Ask("time?")));
  EXPECT_EQ(a->Calls().size(), 3u);
}

TEST_F(CallTest, CancellingDuringARetryWaitEndsAtOnceAndCountsAsSuccess) {
  Options o;
  o.clock = &clock_;
  // With waits of an hour, the test can finish promptly only if the cancel interrupts the wait.
  o.retry_waits[0] = o.retry_waits[1] = std::chrono::hours(1);  // the real, interruptible wait
  Build(std::move(o));
  auto a = Add("a");
  auto b = Add("b");
  a->Push(Fail(429, "slow down"));

  Context run = ctx_.WithCancel();
  std::atomic<bool> waiting{false};
  // Lets the stopper thread leave its loop when the call returns without having waited. Otherwise
  // the `jthread` destructor would join a thread that never ends.
  std::atomic<bool> returned{false};
  on_event_ = [&](std::string_view name, const Json& payload) {
    // The mood event comes before the wait begins, so it tells the stopper that the first attempt
    // has failed.
    if (name == "brain:mood" && payload == "thinking") waiting = true;
  };
  // Declared after the context and the flags it uses, so it is joined before they are destroyed.
  std::jthread stopper([&] {
    while (!waiting && !returned) std::this_thread::sleep_for(1ms);
    run.Cancel();
  });
  auto reply = brain_->chatWithRecovery(run, nullptr, RouteTo("a", "m", {"b"}), Ask("hi"));
  returned = true;
  ASSERT_FALSE(reply);
  EXPECT_TRUE(IsCanceled(reply.error()));
  EXPECT_EQ(a->Calls().size(), 1u);
  EXPECT_TRUE(b->Calls().empty());
  EXPECT_TRUE(Events("brain:notice").empty());
  // Stopping is the user's choice and says nothing bad about the provider, so it is booked as a
  // success.
  EXPECT_EQ(Balance("a").OK, 1);
  EXPECT_EQ(Balance("a").Fail, 0);
}

TEST_F(CallTest, TheOfflineLearnerIsNeverCached) {
  // The same request is sent twice, as in the cache test above, but here both reach the provider
  // and nothing is stored.
  auto offline = Add("brisel", "brisel");
  ASSERT_TRUE(brain_->chatWithRecovery(ctx_, nullptr, RouteTo("brisel", "brisel"), Ask("hi")));
  ASSERT_TRUE(brain_->chatWithRecovery(ctx_, nullptr, RouteTo("brisel", "brisel"), Ask("hi")));
  EXPECT_EQ(offline->Calls().size(), 2u);
  EXPECT_EQ(cache_->Len(), 0);
}

// No error gives empty text, a run of mixed white space becomes one space, and 130 characters are
// cut to 120 plus the ellipsis.
TEST(ErrStringTest, CollapsesAndCuts) {
  EXPECT_EQ(errString(std::nullopt), "");
  EXPECT_EQ(errString(Error("a \n\t b")), "a b");
  EXPECT_EQ(errString(Error(std::string(130, 'x'))), std::string(120, 'x') + "…");
}

// Through the real OpenAI-compatible adapter and the fake server's wire format.
class CallWireTest : public BrainTest {
 protected:
  // The base set-up runs first because the registry used at the end comes from it, and the server
  // is running before its address goes into the config.
  void SetUp() override {
    BrainTest::SetUp();
    ASSERT_TRUE(fake_.Start());
    providers::Config c;
    c.ID = "openai";
    c.Label = "OpenAI";
    c.Kind = "openai";
    c.BaseURL = fake_.BaseURL();
    c.APIKey = "sk-test";
    c.NeedsKey = true;
    c.HasKey = true;
    c.Enabled = true;
    c.DefaultModel = "fake-model";
    reg_->Register(providers::NewOpenAICompat(c));
  }
  // Each test gets its own fixture and so its own server, which is why request counts start at
  // zero.
  fakes::FakeModelServer fake_{fakes::Protocol::kOpenAI};
};

TEST_F(CallWireTest, RetriesAServerErrorAndStreamsTheAnswer) {
  fakes::Script failing;
  failing.error_status = 503;
  failing.error_message = "overloaded";
  fake_.SetScript(failing);
  // Swaps in the default script during the wait: the first request meets the 503 and the second a
  // working server.
  on_wait_ = [&] { fake_.SetScript(fakes::Script{}); };

  std::string streamed;
  auto reply = brain_->chatWithRecovery(
      ctx_, [&](std::string_view d) { streamed += d; }, RouteTo("openai", "fake-model"), Ask("hi"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Result.Text, "Hello, world!");
  EXPECT_EQ(streamed, "Hello, world!");
  EXPECT_EQ(reply->Result.PromptTokens, 11);
  EXPECT_EQ(Waits(), std::vector<std::chrono::milliseconds>{400ms});
  EXPECT_EQ(fake_.server().Requests().size(), 2u);
}

// Failures that merely mention models never switch the model: the request
// fails over to the next provider with the model left alone.
TEST_F(CallWireTest, ErrorsMentioningModelsDoNotRepairTheModel) {
  std::vector<std::string> asked;
  brain_->FixModel = [&](const Context&, std::string_view id) -> std::optional<std::string> {
    asked.emplace_back(id);
    // Offers a different model, so a wrong repair would show both in `asked` and as an extra
    // request.
    return std::string("other-model");
  };
  struct Case {
    int status;
    std::string message;
  } cases[] = {
      {400,
       "This model's maximum context length is 8192 tokens. However, your messages resulted "
       "in 9120 tokens. Please reduce the length of the messages."},
      {403,
       "You have insufficient permissions for this operation. Missing scopes: api.model.read."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fakes::Script s;
    s.error_status = c.status;
    s.error_message = c.message;
    fake_.SetScript(s);
    auto reply =
        brain_->chatWithRecovery(ctx_, nullptr, RouteTo("openai", "fake-model"), Ask("hi"));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(asked.empty());
  }
  // One request per case: neither error is retried, and neither leads to a second try with
  // "other-model".
  EXPECT_EQ(fake_.server().Requests().size(), 2u);

  // A model the service does not have is repaired.
  fakes::Script gone;
  gone.error_status = 404;
  gone.error_message = "The model `fake-model` does not exist or you do not have access to it.";
  // This script answers every request with the 404, so the repaired call fails as well. The result
  // is dropped, and what counts is that the hook was asked.
  fake_.SetScript(gone);
  (void)brain_->chatWithRecovery(ctx_, nullptr, RouteTo("openai", "fake-model"), Ask("hi"));
  EXPECT_EQ(asked, std::vector<std::string>{"openai"});
}

TEST_F(CallWireTest, AStreamCutAfterSomeTextIsAnIncompleteReply) {
  fakes::Script cut;
  cut.end = fakes::Script::End::kCut;
  // The connection ends after two pieces, when the text so far is "Hello, ".
  cut.end_after = 2;
  fake_.SetScript(cut);
  auto reply = brain_->chatWithRecovery(ctx_, nullptr, RouteTo("openai", "fake-model"), Ask("hi"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_TRUE(reply->Incomplete);
  EXPECT_EQ(reply->Result.Text, "Hello, ");
  EXPECT_EQ(Events("brain:notice").size(), 1u);
  EXPECT_EQ(cache_->Len(), 0);
}

// An error object inside the answered stream states no status of its own: the
// reason shown is the service's text, never a status made up from its class.
TEST_F(CallWireTest, AnErrorInsideTheStreamKeepsTheServicesOwnWords) {
  struct Case {
    std::string type, code, message;
  } cases[] = {
      {"server_error", "", "The server had an error while processing your request."},
      {"overloaded_error", "", "Overloaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    fakes::Script s;
    s.end = fakes::Script::End::kError;
    s.end_after = 2;
    s.stream_error = {fakes::Script::StreamError::Form::kProtocol, c.type, c.code, c.message};
    fake_.SetScript(s);
    // Events pile up over the cases, so each case is measured against the count before it.
    const size_t before = Events("brain:notice").size();
    auto reply = brain_->chatWithRecovery(ctx_, nullptr, RouteTo("openai", "fake-model"), Ask("hi"),
                                          false, "msg-1");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_TRUE(reply->Incomplete);
    // The provider's label and the service's text, for example "OpenAI: Overloaded", with no
    // status number in between.
    EXPECT_EQ(reply->CutOff, "OpenAI: " + c.message);
    auto notices = Events("brain:notice");
    ASSERT_EQ(notices.size(), before + 1);
    EXPECT_EQ(notices.back()["text"], reply->CutOff);
    // The message ID passed to the call comes back in the notice, which ties the notice to that
    // message.
    EXPECT_EQ(notices.back()["messageId"], "msg-1");
  }
}

}  // namespace
}  // namespace ardun::brain
