// The assistant engine: one `Brain`, built once by the application core, that
// keeps the conversations and their messages (tables `conversations` and
// `messages`, which it creates), searches and exports them, and makes every
// model call of a request with recovery (cache, load balancer, vision, model
// and parameter repair, retries and fallbacks).
//
// The brain uses, without owning them, the database handle, the provider
// registry, the router with its cache and balancer, the tool registry, the
// memory manager and, in developer builds, the Brisel engine.
//
// Threads: any number of requests may use one brain at once, each on its
// caller's thread. The brain's lock guards only `running_`, `seq_` and
// `visionWarned_` and is never held across a call out. The hooks are set by
// the application core once, before any request runs, and are then only read.
#pragma once

#include <chrono>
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
namespace ardun::memory {
class Manager;
}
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

// What one model call with recovery gives back.
struct ModelReply {
  router::Route Route;           // the provider and model that answered, and why
  providers::ChatResult Result;  // the reply (Cached set when it came from the cache)
  // The provider failed after part of the reply had streamed: `Result` holds
  // that part. Such a reply is shown, but never cached or learned from.
  bool Incomplete = false;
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
  Brain(const Brain&) = delete;
  Brain& operator=(const Brain&) = delete;

  // ---- Hooks the application core fills before any request runs.

  // Read once at the start of every request. `New` installs a default that
  // returns mode "act", style "normal" and hybrid routing with cloud allowed.
  std::function<brain::Settings()> Settings;
  // Sends one event to the pages; empty: events are dropped. Must be safe to
  // call from several requests at once.
  std::function<void(std::string_view name, const Json& payload)> Emit;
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
  // `on_delta` may be empty.
  ardun::Result<ModelReply> chatWithRecovery(const Context& ctx,
                                             const providers::DeltaFunc& on_delta,
                                             const router::Route& route,
                                             providers::ChatRequest req);

 private:
  Brain(store::DB* db, std::shared_ptr<providers::Registry> reg, router::Router router,
        tools::Registry* tools, memory::Manager* memory, brisel::Engine* brisel, Options opts);

  store::DB* const db_;
  const std::shared_ptr<providers::Registry> reg_;
  const router::Router router_;
  [[maybe_unused]] tools::Registry* const tools_;   // read by the think pipeline
  [[maybe_unused]] memory::Manager* const memory_;  // may be null; prompt and learning
  brisel::Engine* const brisel_;                    // null outside the developer build
  const Clock& clock_;
  const Options opts_;

  std::mutex mu_;  // guards running_, seq_ and visionWarned_
  std::map<std::string, std::function<void()>, std::less<>> running_;  // run id → cancel
  int64_t seq_ = 0;
  std::set<std::string, std::less<>> visionWarned_;
};

// The text of a failure on one line, cut to 120 characters plus "…"; "" for none.
std::string errString(const std::optional<Error>& err);

}  // namespace ardun::brain
