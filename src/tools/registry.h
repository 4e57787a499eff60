// The one registry of every tool the assistant, the pages, the automations and
// the connectors may run. `Execute` is the single gate of every tool run: it
// applies the mode × risk policy, a rate limit per caller, the standing grants
// and the approver, runs the handler under a time limit with crash recovery,
// audits every decision and masks secrets in what it returns.
//
// Thread safety: every method may be called from any thread. A reader/writer
// lock guards the tool map and the grant list; Execute holds no lock while it
// waits for an approval or runs a handler, and a tool replaced while it runs
// finishes with the record it started with.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "security/rate_limiter.h"
#include "tools/approval.h"
#include "tools/tool.h"

namespace ardun::store {
class DB;
}

namespace ardun::tools {

// How long a handler may run before its context ends. Only a request: a
// handler that ignores its context runs on.
inline constexpr std::chrono::seconds kToolTimeLimit{120};

class Registry {
 public:
  // Called after every run with the name, the arguments, the redacted result
  // and the error.
  using RunObserver = std::function<void(std::string_view name, const Args& args,
                                         const Result& result, const std::optional<Error>& error)>;

  // `db` may be null: then nothing is audited or persisted. With a database the
  // grants are read from "tools.grants" (a missing or unreadable record gives
  // none). REQUIRES: `db` and `clock` outlive the registry.
  explicit Registry(store::DB* db, const Clock& clock = RealClock());
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores `tool` under its name, replacing any tool of that name; an empty
  // risk becomes "medium". Fails with "tool needs a name and handler".
  Status Register(Tool tool);
  // Removes the tool of that name, if any.
  void Unregister(std::string_view name);
  // Removes every tool whose name begins with `prefix` (byte-wise).
  void UnregisterPrefix(std::string_view prefix);
  // A copy of the tool, or nothing.
  std::optional<Tool> Get(std::string_view name) const;
  // Copies of all tools, sorted by name.
  std::vector<Tool> List() const;

  // Runs one call through the gate. Returns the result and, beside it, the
  // failure, both with secrets masked (the output text and every error text): "unknown tool %q", a
  // security refusal ("rate_limited", "mode_denied", "approval_required", "user_denied"), the
  // approver's error, the handler's error, or "tool %s crashed: %v".
  Outcome Execute(const Context& ctx, std::string_view name, Args args, const ExecOptions& opts);

  // A copy of the standing grants in the order they were added.
  std::vector<Grant> Grants() const;
  // Removes the first grant with exactly this tool and scope and rewrites
  // "tools.grants" (returning that write's error); "no such grant" otherwise.
  Status RevokeGrant(std::string_view tool, std::string_view scope);

  // Sets the observer called after every run (empty to remove it).
  void SetOnRun(RunObserver fn);

 private:
  // Whether a standing grant covers the call: its folder lies in a granted
  // folder, or its redacted target equals a granted scope and the redaction
  // hid nothing but plain text of `target`.
  bool Granted(std::string_view tool, std::string_view target, std::string_view redacted_target,
               std::string_view folder) const;
  void AddGrant(std::string_view tool, std::string_view scope, int64_t added);
  void AuditRow(std::string_view source, std::string_view name, std::string_view detail,
                std::string_view outcome);

  store::DB* const db_;
  const Clock& clock_;
  security::RateLimiter limiter_;  // 120 a minute, burst 30, per "tool:" + source

  mutable std::shared_mutex mu_;  // guards tools_, grants_ and on_run_
  std::map<std::string, std::shared_ptr<const Tool>, std::less<>> tools_;
  std::vector<Grant> grants_;
  RunObserver on_run_;
};

// The registry the application core makes once at start-up.
std::unique_ptr<Registry> NewRegistry(store::DB* db);

}  // namespace ardun::tools
