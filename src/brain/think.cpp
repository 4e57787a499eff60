// The think pipeline (one request in, "brain:*" events out, both messages
// stored, the exchange learned) and the small operations around it:
// completion, interruption, the busy flag and the recovery report.
#include <chrono>

#include "agent/modes.h"
#include "base/text.h"
#include "base/utf8.h"
#include "brain/brain.h"
#include "brain/filter.h"
#include "router/cache.h"
#include "security/errors.h"
#include "security/redact.h"
#include "tools/registry.h"

namespace ardun::brain {
namespace {

using namespace std::chrono_literals;

// Checked on the trimmed text without the attachment: 32000 characters pass, 32001 are refused.
constexpr int64_t kMaxMessageChars = 32000;
constexpr size_t kMaxImages = 4;
// Counts tool runs, not model calls: with 8, a request makes at most 8 tool runs and 9 passes
// through the model, the last of which must answer.
constexpr int64_t kDefaultMaxSteps = 8;
// Applies to one pass through chatWithRecovery, retries included; every step of a request starts a
// new one.
constexpr auto kCallDeadline = 15min;
constexpr auto kRecoverDeadline = 10s;
// One tool output is cut three ways: 8000 bytes go back to the model, 4000 characters are kept in
// the step, and 1500 are sent in the event.
constexpr size_t kFeedbackBytes = 8000;
constexpr size_t kStepOutputChars = 4000;
constexpr size_t kToolEventChars = 1500;

constexpr std::string_view kNotConnected =
    "I'm not connected to an AI model yet, so I can only do simple things like the time, maths, "
    "notes and reminders.\n\nTo chat properly, open **Settings → AI models** and paste an API key "
    "(OpenAI, Anthropic, Google Gemini, DeepSeek, Groq and more), or start Ollama / LM Studio on "
    "this PC. It takes about a minute.";

router::Route LocalRoute() {
  router::Route r;
  r.Provider = "local";
  r.Model = "intent";
  r.Complexity = router::Complexity::kSimple;
  r.Reason = "answered locally (no tokens used)";
  return r;
}

// Stopped by the user (or Interrupt), as opposed to a deadline running out.
bool Cancelled(const Context& run) {
  // A Status is true on success, so !err means the context ended with an error, and only the
  // cancel error counts. After a 20 ms deadline has run out this returns false, and Think reports
  // a failure instead of an interrupted reply.
  if (!run.Done()) return false;
  Status err = run.Err();
  return !err && IsCanceled(err.error());
}

// An empty list becomes null, not an empty array, both in the brain:memory event and in the stored
// meta.
Json KindsJson(const std::vector<std::string>& kinds) {
  return kinds.empty() ? Json(nullptr) : Json(kinds);
}

}  // namespace

// Every successful exit goes through finish, which stores the reply and sends brain:done. An error
// return skips it: the user's message may already be stored, no reply follows it, and *result
// keeps what was filled in so far, such as Conv.
Status Brain::Think(const Context& ctx, const ThinkRequest& req, ThinkResult* result) {
  *result = ThinkResult{};
  const std::string text(text::TrimSpace(req.Text));
  // Comes before the run is registered, so a refused text leaves no conversation, sends no event
  // and does not call RunEnded.
  TRY(security::ValidateLength("message", text, 1, kMaxMessageChars));

  const brain::Settings s = Settings ? Settings() : brain::Settings{};
  const std::string mode = agent::ValidMode(req.Mode) ? req.Mode : s.Mode;
  const int64_t max_steps = s.MaxSteps > 0 ? s.MaxSteps : kDefaultMaxSteps;
  const std::string source = req.Source.empty() ? "chat" : req.Source;
  const bool outside = req.Outside;

  // From here on the request is running: Interrupt can reach it through the
  // run token and Drain waits for it.
  const std::string run_id = id("run");
  // A child of ctx: the caller's cancel or deadline ends it too, while Interrupt's cancel leaves
  // the caller's context alone.
  const Context run = ctx.WithCancel();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The closure holds its own copy of the token, because Interrupt may take it out of the map
    // and call it after Think has returned.
    running_.emplace(run_id, [run] { run.Cancel(); });
    // Kept apart from running_: Interrupt empties that map at once, but a request counts as in
    // flight until its Leave has run.
    ++inflight_;
  }
  // Runs on every return, the early ones of TRY included. It holds references to run_id and run,
  // so both must be declared before it.
  struct Leave {
    Brain* b;
    const std::string& run_id;
    const Context& run;
    ~Leave() {
      {
        std::lock_guard<std::mutex> lock(b->mu_);
        // Does nothing when Interrupt has already taken the entry.
        b->running_.erase(run_id);
      }
      run.Cancel();
      // Called without the lock, so the hook may call Busy or Interrupt, and before the count
      // drops, so Drain returns only after the hook has.
      if (b->RunEnded) b->RunEnded();
      std::lock_guard<std::mutex> lock(b->mu_);
      // Notified under the lock: a thread in Drain cannot return, and perhaps destroy the brain,
      // while drained_ is still being used.
      if (--b->inflight_ == 0) b->drained_.notify_all();
    }
  } leave{this, run_id, run};

  result->Conv = req.Conv;
  if (!req.Ephemeral && req.Conv.empty()) {
    std::string title = titleFromText(text);
    if (title.empty()) title = "New chat";
    result->Conv = TRY(NewConversation(run, title)).ID;
  }

  std::string model_text = text;
  if (!req.Attachment.empty()) model_text += "\n\n[Attached content]\n" + req.Attachment;

  std::vector<providers::Message> messages;
  std::string user_msg_id;
  if (!req.Ephemeral) {
    // Read before the new message is saved. Otherwise the message would reach the model twice,
    // once from the history and once from the push further down.
    messages = history(run, result->Conv, s.HistoryBudget);
    user_msg_id = TRY(saveMessageAs(run, "", result->Conv, "user", text,
                                    Json{{"source", source}, {"mode", mode}}))
                      .ID;
  }

  // Made before there is any reply, so the start, delta and tool events carry the same id under
  // which finish stores the answer.
  result->MessageID = id("msg");
  emit("brain:mood", "thinking");
  emit("brain:start", Json{{"conv", result->Conv},
                           {"messageId", result->MessageID},
                           {"userMessageId", user_msg_id},
                           {"source", source}});
  // One event object for the whole request, its text replaced for every
  // piece: building a fresh object per streamed token cost a quarter of the
  // pipeline's time per token.
  // The text is assigned in place, reusing its buffer: no allocation per piece.
  Json delta_event{{"conv", result->Conv}, {"messageId", result->MessageID}, {"text", ""}};
  // Points into delta_event, so that object must not be rebuilt, nor its text given another type,
  // while delta is in use.
  std::string& delta_text = delta_event["text"].get_ref<std::string&>();
  auto delta = [&](std::string_view piece) {
    delta_text.assign(piece);
    emit("brain:delta", delta_event);
  };

  // Answers made without a model are never learned from.
  LocalAnswer local = localIntent(run, text, outside);
  if (local.Handled) {
    delta(local.Text);
    result->Text = std::move(local.Text);
    result->Route = LocalRoute();
    finish(req, text, mode, source, false, result);
    return Ok();
  }

  router::Route route = router_.Pick(text, true, s.Router);
  result->Route = route;
  // Kept because route is overwritten below with the route that really answered; the two are
  // compared after the loop.
  const router::Route chosen = route;
  emit("brain:route", route);

  Prompt prompt = systemPrompt(run, mode, text, req.SystemExtra, s, outside);
  result->MemoryUsed = prompt.MemoryUsed;
  emit("brain:memory", KindsJson(prompt.MemoryUsed));

  // The offline learner answers from what it learned about the user, which
  // someone else's message must not read: for it, the learner is no model.
  const bool offline = route.Provider == router::kOfflineID;
  // Without a model, a plain order such as a reminder can still run its tool; other texts get the
  // fixed hint. An outside message gets the hint at once, and the notice goes out in each of these
  // cases.
  if (route.Provider.empty() || (offline && outside)) {
    LocalAnswer tool = outside ? LocalAnswer{} : offlineTools(run, text, mode, source);
    if (tool.Handled) {
      result->Steps = std::move(tool.Steps);
      result->Text = std::move(tool.Text);
    } else {
      result->Text = std::string(kNotConnected);
    }
    delta(result->Text);
    emit("brain:notice",
         Json{{"kind", "no-model"}, {"text", "Connect an AI model to start chatting"}});
    finish(req, text, mode, source, false, result);
    return Ok();
  }
  // Orders go to the real tool first. Only a text that is no order goes on to the loop, where the
  // learner answers as the model.
  if (offline) {
    LocalAnswer tool = offlineTools(run, text, mode, source);
    if (tool.Handled) {
      delta(tool.Text);
      result->Steps = std::move(tool.Steps);
      result->Text = std::move(tool.Text);
      finish(req, text, mode, source, false, result);
      return Ok();
    }
  }

  // The min keeps the end iterator inside short lists: of 6 images the first 4 are sent, of 2
  // both.
  std::vector<std::string> images(req.Images.begin(),
                                  req.Images.begin() + std::min(req.Images.size(), kMaxImages));
  // Only this copy carries the attachment; the stored message has the bare text, so later turns do
  // not see the attachment through the history.
  messages.push_back({"user", std::move(model_text), std::move(images)});

  std::string reply_text;
  bool completed = false;  // a model finished the final reply
  // The bound is inclusive, to leave one call for the answer after the last tool. With max_steps
  // 2, steps 0 and 1 may run tools and step 2 ends the loop whatever it returns.
  for (int64_t step = 0; step <= max_steps; ++step) {
    // Catches an interruption that came while a tool ran. Text streamed before that tool is not
    // kept, so the reply becomes "(stopped)".
    if (Cancelled(run)) {
      result->Interrupted = true;
      reply_text.clear();
      break;
    }
    providers::ChatRequest creq;
    creq.Model = route.Model;
    creq.System = prompt.Text;
    // Copied, not moved: the next step appends the tool exchange to the same list.
    creq.Messages = messages;
    creq.Temperature = s.Temperature;

    StreamFilter filter(delta);
    emit("brain:mood", "speaking");
    const Context call = run.WithTimeout(kCallDeadline);
    auto reply = chatWithRecovery(
        call, [&filter](std::string_view piece) { filter.Push(piece); }, route, std::move(creq),
        outside, result->MessageID);
    call.Cancel();  // releases the deadline's timer

    if (!reply) {
      // Asks run, not call: call was cancelled just above, which could make a plain failure look
      // like an interruption.
      if (Cancelled(run)) {
        result->Interrupted = true;
        reply_text = StripToolBlocks(filter.full());
        break;
      }
      emit("brain:mood", "dizzy");
      if (IsDeadlineExceeded(reply.error())) {
        return Error("the model stopped responding — try again");
      }
      return reply.error();
    }

    ModelReply& mr = *reply;
    // The next step starts from the route that answered, so after a fallback it does not begin
    // again with the failed one.
    route = mr.Route;
    result->Route = route;
    // Cached replies add no tokens. The others add up over the steps: two calls of 7 prompt and 3
    // completion tokens give 14 and 6.
    if (mr.Result.Cached) {
      result->Cached = true;
    } else {
      result->Usage["prompt"] += mr.Result.PromptTokens;
      result->Usage["completion"] += mr.Result.CompletionTokens;
    }

    // A reply cut short is shown as it came; a tool block in it is not run.
    std::optional<ToolCall> tc = mr.Incomplete ? std::nullopt : ParseToolCall(mr.Result.Text);
    // Flush is called for a final reply only. On a tool step the filter is dropped unflushed, so
    // the block it held back never reaches the pages.
    if (!tc || step == max_steps) {
      filter.Flush();
      reply_text = StripToolBlocks(mr.Result.Text);
      result->Incomplete = mr.Incomplete;
      result->IncompleteReason = std::move(mr.CutOff);
      completed = !mr.Incomplete;
      break;
    }

    // The redacted copy goes to the event and the stored step; the tool itself runs with the
    // original arguments.
    const tools::Args shown = RedactArgs(tc->args);
    emit("brain:tool", Json{{"conv", result->Conv},
                            {"messageId", result->MessageID},
                            {"tool", tc->name},
                            {"args", shown.values()},
                            {"status", "running"}});
    emit("brain:mood", "thinking");
    tools::Outcome out;
    if (outside && !OutsideMayRun(tc->name)) {
      // Made as a security error without calling the registry, so the model gets it as feedback
      // and is told not to retry.
      out = security::NewError("outside_sender",
                               "only time.now and math.eval may run for a message from someone "
                               "other than the user");
    } else {
      out = tools_->Execute(run, tc->name, tc->args, tools::ExecOptions{mode, source, Approver});
    }

    Step st;
    st.Tool = tc->name;
    st.Args = shown;
    // A tool can return without an error and still report ok as false. Such a step is not OK, yet
    // the model reads its output as a TOOL RESULT.
    st.OK = !out.failed() && out.result.ok;
    st.Output = CutChars(out.result.output, kStepOutputChars);
    st.Error = out.failed() ? out.error->message() : "";
    st.Report = verifier::VerifyToolResult(tc->name, out.error, out.result);

    std::string feedback;
    if (!out.failed()) {
      feedback = "TOOL RESULT (" + tc->name + "):\n";
      const std::string& o = out.result.output;
      if (o.size() > kFeedbackBytes) {
        feedback += std::string(utf8::CutBytes(o, kFeedbackBytes)) + "\n…(truncated)";
      } else {
        feedback += o;
      }
      if (!st.Report.warnings.empty()) {
        feedback += "\nVERIFIER: " + text::Join(st.Report.warnings, "; ");
      }
    } else {
      feedback = "TOOL ERROR (" + tc->name + "): " + st.Error;
      if (security::IsSecurityError(*out.error)) {
        feedback +=
            "\nDo not retry this exact action. Explain to the user or choose a safer alternative.";
      }
    }
    emit("brain:tool", Json{{"conv", result->Conv},
                            {"messageId", result->MessageID},
                            {"tool", tc->name},
                            {"status", st.Error.empty() ? "done" : "error"},
                            {"output", CutChars(st.Output + st.Error, kToolEventChars)}});
    result->Steps.push_back(std::move(st));

    // Only the newest images stay: screenshots are large and age fast.
    if (!out.result.images.empty()) {
      for (providers::Message& m : messages) m.Images.clear();
    }
    // The model sees its own tool block word for word, then the outcome as a user message, which
    // keeps the two roles alternating.
    messages.push_back({"assistant", std::move(mr.Result.Text), {}});
    messages.push_back({"user", std::move(feedback), std::move(out.result.images)});
  }

  result->Text = std::string(text::TrimSpace(reply_text));
  if (result->Text.empty() && result->Interrupted) result->Text = "(stopped)";
  // A chosen route without a model is compared by provider alone.
  if (result->Route.Provider != chosen.Provider ||
      (!chosen.Model.empty() && result->Route.Model != chosen.Model)) {
    result->Chosen = chosen;
  }
  // Learn only what a model completed: not the offline learner's own answers,
  // not a reply cut short or stopped, and nothing of someone else's message.
  const bool learn =
      completed && !result->Interrupted && !outside && result->Route.Provider != router::kOfflineID;
  finish(req, text, mode, source, learn, result);
  return Ok();
}

// The order matters: the reply is stored and learned before brain:done, so a listener that then
// reads the conversation finds it.
void Brain::finish(const ThinkRequest& req, std::string_view user_text, std::string_view mode,
                   std::string_view source, bool learn, ThinkResult* result) {
  // Nothing cancels the finishing work: an interrupted reply is still stored.
  const Context quiet = Context::Background();
  if (!req.Ephemeral && !result->Conv.empty()) {
    Json meta = Json{{"route", result->Route}};
    meta["steps"] = result->Steps.empty() ? Json(nullptr) : Json(result->Steps);
    meta["memoryUsed"] = KindsJson(result->MemoryUsed);
    meta["usage"] = Json::object();
    for (const auto& [k, v] : result->Usage) meta["usage"][k] = v;
    meta["cached"] = result->Cached;
    meta["mode"] = mode;
    if (result->Incomplete) {
      meta["incomplete"] = true;
      meta["incompleteReason"] = result->IncompleteReason;
    }
    if (result->Chosen) {
      meta["chosen"] =
          Json{{"provider", result->Chosen->Provider}, {"model", result->Chosen->Model}};
    }
    (void)saveMessageAs(quiet, result->MessageID, result->Conv, "assistant", result->Text, meta);
  }
  if (learn) Learn(quiet, user_text, result->Text, source);
  emit("brain:mood", result->Interrupted ? "idle" : "happy");
  emit("brain:done", *result);
}

// Not entered in running_ or inflight_, so Interrupt, Busy and Drain do not see it; only ctx can
// end it.
ardun::Result<std::string> Brain::Complete(const Context& ctx, std::string_view system,
                                           std::string_view prompt) {
  const brain::Settings s = Settings ? Settings() : brain::Settings{};
  const router::Route route = router_.Pick(prompt, false, s.Router);
  if (route.Provider.empty() || route.Provider == router::kOfflineID) {
    return Error(std::string(kNotConnected));
  }
  providers::ChatRequest req;
  req.Model = route.Model;
  req.System = std::string(system);
  req.Messages.push_back({"user", std::string(prompt), {}});
  ModelReply reply = TRY(chatWithRecovery(ctx, nullptr, route, std::move(req)));
  // A document cut short by a provider failure is no document.
  if (reply.Incomplete) return Error("the model's reply was cut short — try again");
  return std::move(reply.Result.Text);
}

// Returns how many requests it cancelled, without waiting for them to finish. A second call right
// after it gives 0 unless a new request has started.
int64_t Brain::Interrupt() {
  std::map<std::string, std::function<void()>, std::less<>> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken.swap(running_);
  }
  // Cancelling runs the tokens' callbacks; never under the brain's lock.
  for (auto& [id, cancel] : taken) cancel();
  return static_cast<int64_t>(taken.size());
}

bool Brain::Busy() {
  std::lock_guard<std::mutex> lock(mu_);
  return !running_.empty();
}

// Cancels nothing; call Interrupt first to cut the wait short. It must not be called from
// RunEnded, which runs before its own request is counted out and would wait for itself.
void Brain::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  drained_.wait(lock, [this] { return inflight_ == 0; });
}

// Asks the providers one after another, up to 10 seconds each, so three silent ones can take 30. A
// failure becomes that provider's entry and does not stop the rest.
std::map<std::string, std::string> Brain::Recover(const Context& ctx) {
  std::map<std::string, std::string> out;
  for (const std::shared_ptr<providers::Provider>& p : reg_->List()) {
    if (!p->Configured() || p->ID() == router::kOfflineID) continue;
    const Context c = ctx.WithTimeout(kRecoverDeadline);
    auto models = p->ListModels(c);
    c.Cancel();
    out[p->ID()] = models ? "ok" : models.error().message();
  }
  if (router_.Cache) router_.Cache->Clear();
  return out;
}

}  // namespace ardun::brain
