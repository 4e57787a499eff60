#include "tools/registry.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "security/errors.h"
#include "security/paths.h"
#include "security/redact.h"
#include "store/db.h"
#include "tools/quote.h"

namespace ardun::tools {
namespace {

constexpr std::string_view kGrantsKey = "tools.grants";

// Process-wide, so approval ids stay unique across registries.
std::atomic<uint64_t> approval_counter{0};

// `p` cleaned lexically: repeated separators collapse, "." segments drop, ".."
// removes the segment before it (never above the root), no trailing separator
// except for the root itself. An empty path is ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The folder that holds `p`, cleaned.
std::string ParentDir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, slash + 1));
}

// The folder a call works in: the parent of a file tool's "path", or the
// shell's "cwd"; empty when none applies.
std::string FolderOf(std::string_view name, const Args& args) {
  if (name.starts_with("fs.")) {
    std::string path = args.Str("path");
    if (!path.empty()) return ParentDir(security::ExpandHome(path));
  } else if (name == "shell.exec") {
    std::string cwd = args.Str("cwd");
    if (!cwd.empty()) return security::ExpandHome(cwd);
  }
  return "";
}

// Characters that give a shell command its structure or quoting. A call
// matches a target grant when its redacted target equals the grant's scope; the
// text redaction hid must then hold none of these, or a "secret" slot could
// carry a command of its own ("token=$(…)").
constexpr std::string_view kShellActive = "$`;|&<>(){}*?!~#\"'\\ \t\r\n";

bool HidesOnlyPlainText(std::string_view raw, std::string_view redacted) {
  // Redaction keeps the text around what it hides and puts in only
  // "[REDACTED]" (one blank with "Bearer"), so a count that differs means a
  // hidden character of the set.
  for (char c : kShellActive) {
    if (std::count(raw.begin(), raw.end(), c) != std::count(redacted.begin(), redacted.end(), c))
      return false;
  }
  return true;
}

// Runs the handler under the tool time limit and turns a crash into an error.
Outcome SafeRun(const Context& ctx, const Tool& tool, const Args& args) {
  Context run = ctx.WithTimeout(kToolTimeLimit);
  Outcome out;
  try {
    out = tool.handler(run, args);
  } catch (const std::exception& e) {
    out = Outcome(Error("tool " + tool.name + " crashed: " + security::RedactSecrets(e.what())));
  } catch (...) {
    out = Outcome(Error("tool " + tool.name + " crashed: unknown exception"));
  }
  run.Cancel();
  return out;
}

}  // namespace

Registry::Registry(store::DB* db, const Clock& clock)
    : db_(db), clock_(clock), limiter_(120, 30, clock) {
  if (!db_) return;
  Json stored;
  if (!db_->GetJSON(kGrantsKey, stored) || !stored.is_array()) return;
  // An unreadable list counts as none.
  try {
    for (const auto& g : stored) {
      if (!g.is_object()) {
        grants_.clear();
        return;
      }
      grants_.push_back(g.get<Grant>());
    }
  } catch (const std::exception&) {
    grants_.clear();
    return;
  }
  // Grants of older versions kept commands with their secrets in clear: keep
  // only the redacted form, as new grants do.
  bool changed = false;
  for (Grant& g : grants_) {
    if (std::string r = security::RedactSecrets(g.scope); r != g.scope) {
      g.scope = std::move(r);
      changed = true;
    }
  }
  if (changed) (void)db_->PutJSON(kGrantsKey, Json(grants_));  // a failure retries next start
}

std::unique_ptr<Registry> NewRegistry(store::DB* db) { return std::make_unique<Registry>(db); }

Status Registry::Register(Tool tool) {
  if (tool.name.empty() || !tool.handler) return Error("tool needs a name and handler");
  if (tool.risk.empty()) tool.risk = "medium";
  auto stored = std::make_shared<const Tool>(std::move(tool));
  std::unique_lock l(mu_);
  tools_.insert_or_assign(stored->name, std::move(stored));
  return Ok();
}

void Registry::Unregister(std::string_view name) {
  std::unique_lock l(mu_);
  if (auto it = tools_.find(name); it != tools_.end()) tools_.erase(it);
}

void Registry::UnregisterPrefix(std::string_view prefix) {
  std::unique_lock l(mu_);
  std::erase_if(tools_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
}

std::optional<Tool> Registry::Get(std::string_view name) const {
  std::shared_lock l(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return std::nullopt;
  return *it->second;
}

std::vector<Tool> Registry::List() const {
  std::shared_lock l(mu_);
  std::vector<Tool> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(*tool);  // the map is sorted by name
  return out;
}

void Registry::SetOnRun(RunObserver fn) {
  std::unique_lock l(mu_);
  on_run_ = std::move(fn);
}

void Registry::AuditRow(std::string_view source, std::string_view name, std::string_view detail,
                        std::string_view outcome) {
  if (db_) db_->Audit(source, "tool:" + std::string(name), detail, outcome);
}

Outcome Registry::Execute(const Context& ctx, std::string_view name, Args args,
                          const ExecOptions& opts) {
  std::shared_ptr<const Tool> tool;
  {
    std::shared_lock l(mu_);
    if (auto it = tools_.find(name); it != tools_.end()) tool = it->second;
  }
  if (!tool) {
    AuditRow(opts.source, name, name, "unknown-tool");
    return Error("unknown tool " + Quote(name));
  }

  std::string risk = tool->risk;
  Description desc{tool->name, ""};
  try {
    if (tool->risk_for) {
      if (std::string r = tool->risk_for(args); !r.empty()) risk = std::move(r);
    }
    if (tool->describe) desc = tool->describe(args);
  } catch (const std::exception& e) {
    return Error("tool " + tool->name + " crashed: " + security::RedactSecrets(e.what()));
  } catch (...) {
    return Error("tool " + tool->name + " crashed: unknown exception");
  }
  const std::string folder = FolderOf(tool->name, args);
  const std::string mode = opts.mode.empty() ? "act" : opts.mode;
  const security::Risk level = security::ParseRisk(risk);
  const std::string verdict = security::RequiresApproval(mode, level);
  const std::string summary = security::RedactSecrets(desc.summary);
  const std::string target = security::RedactSecrets(desc.target);
  const std::string detail = security::RedactSecrets(desc.summary + " " + desc.target);
  auto audit = [&](std::string_view outcome) { AuditRow(opts.source, tool->name, detail, outcome); };

  // Spent before the verdict is acted on, so refused calls count too.
  if (!limiter_.Allow("tool:" + opts.source)) {
    audit("rate-limited");
    return security::NewError("rate_limited", "too many requests, slow down a little");
  }
  if (verdict == "deny") {
    audit("denied-by-mode");
    return security::NewError("mode_denied", tool->name + " is not allowed in " + mode + " mode");
  }

  bool by_grant = false;
  if (verdict == "approve") {
    if (Granted(tool->name, desc.target, target, folder)) {
      by_grant = true;
    } else if (!opts.approver) {
      audit("no-approver");
      return security::NewError("approval_required", tool->name + " needs your approval");
    } else {
      ApprovalRequest req;
      req.id = "ap_" + std::to_string(clock_.UnixNanos()) + "_" +
               std::to_string(approval_counter.fetch_add(1) + 1);
      req.tool = tool->name;
      req.risk = std::string(security::RiskName(level));
      req.summary = summary;
      req.target = target;
      req.folder = folder;
      req.source = opts.source;
      req.ts = clock_.UnixMillis();
      auto decision = opts.approver->RequestApproval(ctx, req);
      if (!decision) {
        audit("approval-error");
        return decision.error();
      }
      if (*decision == kApproveAlways) {
        // A command or other target is kept redacted: the grant list is shown
        // in the pages and stored in the database.
        std::string scope = tool->name == "shell.exec" || folder.empty() ? target : folder;
        AddGrant(tool->name, scope, clock_.UnixMillis());
      } else if (*decision != kApproveOnce) {
        audit("denied-by-user");
        return security::NewError("user_denied", "you denied " + tool->name);
      }
    }
  }

  Outcome out = SafeRun(ctx, *tool, args);
  if (out.error) {
    out.error = security::RedactError(*out.error);
    audit("error: " + out.error->message());
  } else {
    audit(by_grant ? "ok (grant)" : "ok");
  }
  out.result.output = security::RedactSecrets(out.result.output);

  RunObserver observer;
  {
    std::shared_lock l(mu_);
    observer = on_run_;
  }
  if (observer) observer(tool->name, args, out.result, out.error);
  return out;
}

bool Registry::Granted(std::string_view tool, std::string_view target,
                       std::string_view redacted_target, std::string_view folder) const {
  const bool target_usable = !target.empty() && HidesOnlyPlainText(target, redacted_target);
  std::shared_lock l(mu_);
  for (const auto& g : grants_) {
    if (g.tool != tool) continue;
    if (!folder.empty() && !g.scope.empty()) {
      // A folder grant covers the folder and everything below it. Paths compare
      // byte for byte, as the file system does.
      std::string f = CleanPath(folder);
      std::string s = CleanPath(g.scope);
      if (f == s || f.starts_with(s + "/")) return true;
    }
    if (target_usable && redacted_target == g.scope) return true;
  }
  return false;
}

void Registry::AddGrant(std::string_view tool, std::string_view scope, int64_t added) {
  std::unique_lock l(mu_);
  for (const auto& g : grants_)
    if (g.tool == tool && g.scope == scope) return;
  grants_.push_back({std::string(tool), std::string(scope), added});
  // A failed write keeps the grant for this run; it is lost at the next restart.
  if (db_) (void)db_->PutJSON(kGrantsKey, Json(grants_));
}

std::vector<Grant> Registry::Grants() const {
  std::shared_lock l(mu_);
  return grants_;
}

Status Registry::RevokeGrant(std::string_view tool, std::string_view scope) {
  std::unique_lock l(mu_);
  auto it = std::find_if(grants_.begin(), grants_.end(),
                         [&](const Grant& g) { return g.tool == tool && g.scope == scope; });
  if (it == grants_.end()) return Error::NotFound("no such grant");
  grants_.erase(it);
  if (!db_) return Ok();
  return db_->PutJSON(kGrantsKey, Json(grants_));
}

}  // namespace ardun::tools
