// The assistant engine: one `Brain`, built once by the application core, that
// answers requests (`Think`: a request goes in, "brain:*" events stream out,
// tools run behind the registry's policy, both messages are stored and the
// exchange is learned), keeps the conversations and their messages (tables
// `conversations` and `messages`, which it creates), searches and exports
// them, and makes every model call of a request with recovery (cache, load
// balancer, vision, model and parameter repair, retries and fallbacks).
//
// The brain uses, without owning them, the database handle, the provider
// registry, the router with its cache and balancer, the tool registry, the
// memory manager and, in developer builds, the Brisel engine.
//
// Threads: any number of requests may use one brain at once, each on its
// caller's thread. The brain's lock guards only `running_`, `inflight_`, `seq_` and
// `visionWarned_` and is never held across a call out. The hooks are set by
// the application core once, before any request runs, and are then only read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/modes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "brain/conversations.h"
#include "brain/search.h"
#include "memory/manager.h"
#include "providers/provider.h"
#include "router/preferences.h"
#include "router/router.h"
#include "tools/tool.h"
#include "verifier/verifier.h"

namespace ardun::store {
class DB;
}
namespace ardun::tools {
class Registry;
class Approver;
}  // namespace ardun::tools
namespace ardun::brisel {
class Engine;
}

namespace ardun::brain {

// The per-request settings the core's hook returns (not the settings record).
struct Settings {
  std::string Mode;        // default agent mode, used when the request names no valid one
  std::string Style;       // reply style id
  agent::Persona Persona;  // assistant name, user name, language
  router::Preferences Router;
  int64_t MemoryBudget = 0;           // tokens of the memory section; Brisel gets half
  int64_t HistoryBudget = 0;          // tokens of the history window; 0 or less means 3000
  bool BriselUseLLM = false;          // whether the Brisel summary may call a model
  std::string Skills;                 // the skills section of the prompt, empty for none
  int64_t MaxSteps = 0;               // tool-step limit; 0 or less means 8
  std::optional<double> Temperature;  // absent: the provider's default
};

// One tool call of a request.
struct Step {
  std::string Tool;    // tool name as the model wrote it
  tools::Args Args;    // shortened and redacted for display
  bool OK = false;     // false when the run failed, else the tool's own ok flag
  std::string Output;  // cut to 4,000 characters plus "…"
  std::string Error;   // the run's failure text; left out of JSON when empty
  verifier::Report Report;
};
// Keys "tool", "args", "ok", "output", "error" (only when not empty), "report".
void to_json(Json& j, const Step& s);

// One request to the assistant.
struct ThinkRequest {
  std::string Conv;  // empty opens a new conversation (unless ephemeral)
  std::string Text;  // the user's message
  // Agent mode for this request; empty, or not one of the five mode ids, uses
  // the settings' mode.
  std::string Mode;
  std::string Source;       // who asks ("chat", "voice", "messaging", …); empty means "chat"
  std::string Attachment;   // attached file content: sent to the model, never stored
  bool Ephemeral = false;   // nothing is stored and no history is read
  std::string SystemExtra;  // extra system-prompt text for this request
  std::vector<std::string> Images;  // data URLs; only the first 4 are sent
  // The text comes from someone other than the user (an automatic reply to a
  // messaging contact). Such a request gets no memory, Brisel or skills
  // section, may run only "time.now" and "math.eval" (others fail as security
  // errors), answers no intent and runs no offline order that reads or writes
  // the user's data, is not answered by the offline learner (which answers
  // from what it learned about the user: the not-connected reply instead) and
  // is never learned from. Set only by the
  // caller that knows the sender; it can only narrow what a request may do.
  bool Outside = false;
};
// Keys "conv", "text", "mode", "source", "attachment", "ephemeral",
// "systemExtra", "images" (left out when empty), "outside" (left out when false).
void to_json(Json& j, const ThinkRequest& r);
// Missing keys keep their defaults.
void from_json(const Json& j, ThinkRequest& r);

// The outcome of one request; also the payload of "brain:done".
struct ThinkResult {
  std::string Conv;       // the conversation; empty for an ephemeral request without one
  std::string MessageID;  // the reply message's id
  std::string Text;       // the final reply, tool blocks removed
  router::Route Route;    // the provider and model that answered last
  std::vector<Step> Steps;
  std::vector<std::string> MemoryUsed;   // memory kinds put into the prompt
  std::map<std::string, int64_t> Usage;  // "prompt" and "completion" token sums
  bool Cached = false;                   // some model reply came from the response cache
  bool Interrupted = false;              // the request was cancelled while it ran
  // The provider failed after part of the reply had streamed: `Text` is that
  // part. Such a reply is stored marked and never learned from.
  bool Incomplete = false;
  // With `Incomplete`: why the reply stopped, in the service's own words
  // (providers::CutOffReason).
  std::string IncompleteReason;
  // The provider and model the router chose, kept when `Route` names another
  // one (a fallback, a repaired model): the page says who answered instead.
  std::optional<router::Route> Chosen;
};
// Keys "conv", "messageId", "text", "route", "steps" (null when none),
// "memoryUsed" (null when none), "usage" (an object), "cached", "interrupted",
// then "incomplete" and "incompleteReason" only for an incomplete reply, and
// "chosen" ({"provider", "model"}) only when another route answered.
void to_json(Json& j, const ThinkResult& r);

// A contact's name or channel made fit for the system text of an outside
// request: line breaks and control characters removed, then quoted as a JSON
// string so the name cannot close the quotes or start a new instruction line.
std::string QuoteOutsideName(std::string_view name);

// The tools an outside request may be offered and run: "time.now" and
// "math.eval", which read nothing private.
bool OutsideMayRun(std::string_view tool);

// What one model call with recovery gives back.
struct ModelReply {
  router::Route Route;           // the provider and model that answered, and why
  providers::ChatResult Result;  // the reply (Cached set when it came from the cache)
  // The provider failed after part of the reply had streamed: `Result` holds
  // that part. Such a reply is shown, but never cached or learned from.
  bool Incomplete = false;
  std::string CutOff;  // with Incomplete: providers::CutOffReason of the failure
};

// A request's images checked against the model (see prepareVision).
struct VisionPlan {
  router::Route Route;
  providers::ChatRequest Request;
  bool Dropped = false;  // the images were removed and a note added
};

// Whether any message of `req` carries an image.
bool carriesImages(const providers::ChatRequest& req);
// Removes every image of `req` and appends `note` to its last "user" message.
void dropImages(providers::ChatRequest& req, std::string_view note);

// How a brain waits and tells time; tests replace both.
// Waits `d` unless `ctx` ends first; false when it ended. The default is
// Context::WaitFor; tests pass one that does not sleep.
using WaitFunc = std::function<bool(const Context& ctx, std::chrono::milliseconds d)>;

struct Options {
  const Clock* clock = nullptr;  // null: the real clock
  WaitFunc wait;                 // empty: Context::WaitFor
  // The pauses before the first and the second retry of a passing failure.
  std::chrono::milliseconds retry_waits[2] = {std::chrono::milliseconds(400),
                                              std::chrono::milliseconds(800)};
};

// What a local intent or an offline tool order made of a text.
struct LocalAnswer {
  std::string Text;
  std::vector<Step> Steps;  // the one tool step of an offline order
  bool Handled = false;
};

// The system prompt of one request and the memory kinds it used.
struct Prompt {
  std::string Text;
  std::vector<std::string> MemoryUsed;  // empty when no memory section was added
};

class Brain {
 public:
  // Creates the conversation tables (one batch); their failure is returned and
  // no brain is made. `memory` and `brisel` may be null.
  // REQUIRES: `db`, `reg`, `router.Reg` and `tools` not null; every service
  // outlives the brain.
  static ardun::Result<std::unique_ptr<Brain>> New(store::DB* db,
                                                   std::shared_ptr<providers::Registry> reg,
                                                   router::Router router, tools::Registry* tools,
                                                   memory::Manager* memory, brisel::Engine* brisel,
                                                   Options opts = {});
  // Takes the brain's summarizer back from the Brisel engine.
  ~Brain();
  Brain(const Brain&) = delete;
  Brain& operator=(const Brain&) = delete;

  // ---- Requests (think.cpp).

  // Answers one request on the caller's thread and returns when it is
  // finished; see the file comment. `*result` is always written: on success it
  // is the finished result (also sent as "brain:done"); on failure it holds
  // what was reached. Fails with the `SecurityError` of the "message" check
  // (empty, over 32,000 characters or invalid UTF-8; nothing stored, no
  // event), a database failure opening the conversation or storing the user's
  // message (no event), or a model failure that recovery did not repair ("the
  // model stopped responding — try again" after 15 minutes; the user's message
  // stays stored, no reply is stored, no "brain:done"). A cancelled `ctx` or an
  // `Interrupt` is no failure: the result is marked interrupted and stored.
  // The storing, learning and final events run under a token nothing cancels,
  // so an interrupted request is still stored. REQUIRES: result != nullptr.
  Status Think(const Context& ctx, const ThinkRequest& req, ThinkResult* result);

  // A one-shot model call (no conversation, tools, streaming, storing or
  // learning) with the router's choice for `prompt`. Fails with the
  // not-connected text when only the offline learner (or nothing) is routed,
  // else with the failure of chatWithRecovery. The reply is returned as it
  // came (not trimmed, tool blocks kept).
  ardun::Result<std::string> Complete(const Context& ctx, std::string_view system,
                                      std::string_view prompt);
  // Cancels every running request and returns how many there were. `Busy` is
  // false right after; the interrupted requests still store their replies.
  int64_t Interrupt();
  // Whether a request is running (not counting one that was interrupted and
  // is only finishing).
  bool Busy();
  // Waits until every `Think` that has started has returned, finishing work
  // included. The core calls it after `Interrupt` at shutdown, before the
  // database closes.
  void Drain();
  // For every configured provider but "brisel", in registration order: "ok"
  // when its model list loads within 10 s, else the failure's text. Empties
  // the response cache whatever the outcomes.
  std::map<std::string, std::string> Recover(const Context& ctx);

  // ---- Memory and learning (learn.cpp).

  // Stores a memory the user gave (source "user") after the verifier's check;
  // a refused entry fails with the verifier's issues joined by "; ". Fails when
  // the brain has no memory manager.
  ardun::Result<std::string> Remember(const Context& ctx, std::string_view kind,
                                      std::string_view content, double importance);
  // The memory manager's recall (`kinds` empty for all; `limit` outside 1..200
  // means 8). Fails when the brain has no memory manager.
  ardun::Result<std::vector<memory::Scored>> Recall(const Context& ctx, std::string_view query,
                                                    const std::vector<std::string>& kinds,
                                                    int limit);
  // Learns from one exchange whose reply a model completed: the Brisel engine
  // logs it (when there is one), the facts and preferences found in `user`
  // become memories (importance 0.8) and the exchange becomes a one-line
  // episodic memory (importance 0.3). Never fails; every failure is ignored.
  void Learn(const Context& ctx, std::string_view user, std::string_view reply,
             std::string_view source);
  // The Brisel engine's summarizer: 3-8 bullet points of durable knowledge
  // from `texts` by one direct model call (no cache, retries, fallbacks or
  // events). Fails with "disabled", "no model", "no provider" or the
  // provider's error.
  ardun::Result<std::string> summarize(const Context& ctx, const std::vector<std::string>& texts);

  // ---- Prompt and history (prompt.cpp).

  // The system prompt for `mode` and the user's trimmed text. An outside
  // request gets no skills, memory or Brisel section and sees only the tools
  // it may run.
  Prompt systemPrompt(const Context& ctx, std::string_view mode, std::string_view text,
                      std::string_view extra, const brain::Settings& settings, bool outside);
  // The newest messages of `conv` that fit `budget` tokens (3000 when 0 or
  // less), oldest first, at most 60; no messages on any failure.
  std::vector<providers::Message> history(const Context& ctx, std::string_view conv,
                                          int64_t budget);

  // ---- Local intents and offline tools (intents.cpp).

  // Arithmetic, the time or date, or (not for an outside request) an order
  // to remember something, answered without a model.
  LocalAnswer localIntent(const Context& ctx, std::string_view text, bool outside);
  // A simple order for one built-in tool (reminder, web search, open a link,
  // note, list reminders or notes), run through the tool registry.
  LocalAnswer offlineTools(const Context& ctx, std::string_view text, std::string_view mode,
                           std::string_view source);

  // ---- Hooks the application core fills before any request runs.

  // Read once at the start of every request. `New` installs a default that
  // returns mode "act", style "normal" and hybrid routing with cloud allowed.
  std::function<brain::Settings()> Settings;
  // Sends one event to the pages; empty: events are dropped. Must be safe to
  // call from several requests at once.
  std::function<void(std::string_view name, const Json& payload)> Emit;
  // Called on the request's own thread as each `Think` returns, after its last
  // tool ran; may be empty. Lets per-request state kept by thread (the last
  // screenshot) end with the request instead of passing to the next one the
  // thread serves.
  std::function<void()> RunEnded;
  // Handed to every tool run; may be null.
  tools::Approver* Approver = nullptr;
  // A model the provider does have, in place of one it refused.
  std::function<std::optional<std::string>(const Context& ctx, std::string_view provider_id)>
      FixModel;
  // A model of the provider that sees images, other than `current`.
  std::function<std::optional<std::string>(const Context& ctx, std::string_view provider_id,
                                           std::string_view current)>
      VisionModel;

  // ---- Identifiers and events.

  // prefix + "_" + Unix ns in lower-case hex + "_" + the brain's sequence
  // number in decimal (1 for the first id made by this brain).
  std::string id(std::string_view prefix);
  // Calls `Emit` when it is set.
  void emit(std::string_view name, const Json& payload) const;

  // ---- Conversations and messages (conversations.cpp).

  // A new conversation titled `title` ("New chat" when empty; not trimmed).
  ardun::Result<Conversation> NewConversation(const Context& ctx, std::string_view title);
  // The most recently updated first; a negative limit means no limit.
  ardun::Result<std::vector<Conversation>> Conversations(const Context& ctx, int64_t limit);
  // Removes the conversation and its messages together; an unknown id succeeds.
  Status DeleteConversation(const Context& ctx, std::string_view conv);
  // The newest `limit` messages of `conv`, oldest first.
  ardun::Result<std::vector<ChatMessage>> Messages(const Context& ctx, std::string_view conv,
                                                   int64_t limit);
  // Deletes `msg_id` and every later message of `conv`; returns how many went.
  // A message of another conversation deletes nothing (0).
  ardun::Result<int64_t> TruncateFrom(const Context& ctx, std::string_view conv,
                                      std::string_view msg_id);
  // Stores one message (a new "msg" id when `msg_id` is empty) and touches the
  // conversation; a user message may retitle a placeholder-titled conversation.
  ardun::Result<ChatMessage> saveMessageAs(const Context& ctx, std::string_view msg_id,
                                           std::string_view conv, std::string_view role,
                                           std::string_view content, const Json& meta);
  // The conversation and all its messages; an unknown id is "sql: no rows in
  // result set" (a not-found error).
  ardun::Result<std::pair<Conversation, std::vector<ChatMessage>>> ChatMessages(
      const Context& ctx, std::string_view conv);
  // Retitles `conv` from `content` while its title is a placeholder and it
  // holds exactly one user message. Failures are ignored.
  void autoTitleIfPlaceholder(const Context& ctx, std::string_view conv, std::string_view content);

  // ---- Search and export (search.cpp).

  // Messages whose content holds `query` literally (ASCII case-insensitive),
  // newest first, with a snippet around the match. An empty query gives an
  // empty list; the limit is 20 when 0 or less and at most 100.
  ardun::Result<std::vector<SearchHit>> SearchMessages(const Context& ctx, std::string_view query,
                                                       int64_t limit);
  // The chat page's search (the core checks the app lock first): a query of
  // fewer than 2 characters gives an empty list, one over 200 is refused.
  ardun::Result<std::vector<SearchHit>> SearchConversations(const Context& ctx,
                                                            std::string_view query);
  // Writes conversation `conv` as "md" or "json" (trimmed, any case; empty is
  // "md") into `creations_dir` (created 0700) through the atomic write and
  // returns the file's full path. The core checks the app lock first and
  // passes its data folder's "creations".
  ardun::Result<std::string> ExportConversation(const Context& ctx, std::string_view conv,
                                                std::string_view format,
                                                const std::string& creations_dir);

  // ---- Vision preparation (vision.cpp).

  // Keeps the request when the model sees images, switches to a vision model
  // of the same provider when one is known, or drops the images with a note.
  VisionPlan prepareVision(const Context& ctx, const providers::Provider& p, router::Route route,
                           providers::ChatRequest req);
  // Route and request moved to `model`, announced with "brain:route" and a
  // "vision-switched" notice (once per provider and model).
  VisionPlan switchToVision(const providers::Provider& p, std::string_view model,
                            router::Route route, providers::ChatRequest req);
  // The note appended to the user's message when images are dropped; shows the
  // "vision-unsupported" notice once per provider and model.
  std::string visionNote(const providers::Provider& p, std::string_view model);
  // Emits "brain:notice" {kind, text} unless `key` was seen before.
  void warnOnce(std::string_view key, std::string_view kind, std::string_view text);

  // ---- Provider calls with recovery (call.cpp).

  // Asks the route's provider and then its fallbacks, each through the cache,
  // the balancer, vision preparation and the repairs (images, model,
  // parameters, two retries of passing failures after 400 and 800 ms). Fails
  // with the context's error when it ends, with the last provider's friendly
  // failure text when every candidate failed, or "no provider available".
  // `on_delta` may be empty. For an `outside` request the offline learner is
  // never a candidate, wherever the route names it: it answers from what it
  // learned about the user. A failure's "brain:notice" names `message_id`
  // (the reply it concerns) when one is given.
  ardun::Result<ModelReply> chatWithRecovery(const Context& ctx,
                                             const providers::DeltaFunc& on_delta,
                                             const router::Route& route, providers::ChatRequest req,
                                             bool outside = false,
                                             std::string_view message_id = {});

 private:
  Brain(store::DB* db, std::shared_ptr<providers::Registry> reg, router::Router router,
        tools::Registry* tools, memory::Manager* memory, brisel::Engine* brisel, Options opts);

  // Runs one tool of an offline order and reports it with "brain:tool".
  LocalAnswer runOfflineTool(const Context& ctx, std::string_view name, tools::Args args,
                             std::string_view mode, std::string_view source);
  // Stores the reply, learns and sends the final events (think.cpp).
  void finish(const ThinkRequest& req, std::string_view user_text, std::string_view mode,
              std::string_view source, bool learn, ThinkResult* result);

  store::DB* const db_;
  const std::shared_ptr<providers::Registry> reg_;
  const router::Router router_;
  tools::Registry* const tools_;
  memory::Manager* const memory_;  // may be null; prompt and learning
  brisel::Engine* const brisel_;   // null outside the developer build
  const Clock& clock_;
  const Options opts_;

  std::mutex mu_;  // guards running_, seq_, visionWarned_ and inflight_
  std::map<std::string, std::function<void()>, std::less<>> running_;  // run id → cancel
  int64_t seq_ = 0;
  std::set<std::string, std::less<>> visionWarned_;
  int64_t inflight_ = 0;             // Think calls that have not returned
  std::condition_variable drained_;  // signalled when inflight_ drops to 0
};

// The text of a failure on one line, cut to 120 characters plus "…"; "" for none.
std::string errString(const std::optional<Error>& err);
// The first `n` characters of `s`, followed by "…" when it was longer.
std::string CutChars(std::string_view s, size_t n);

}  // namespace ardun::brain
