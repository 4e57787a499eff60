/*
 * Judges tool output, memory entries and security settings by collecting findings in a Report. A
 * check adds findings through Issue and Warn and normally runs to its end, so one report can list
 * several problems; only a failed tool run stops early. Secrets are detected by redacting a copy
 * and comparing it with the original.
 */
#include "verifier/verifier.h"

#include "base/text.h"
#include "base/utf8.h"
#include "security/redact.h"

namespace ardun::verifier {
namespace {

// Counted in bytes, and exactly this many still pass without a warning.
constexpr size_t kLargeOutput = 200000;
constexpr size_t kMaxMemoryContent = 20000;

}  // namespace

// The one place where ok becomes false. Code that appends to issues directly would leave the
// report looking fine.
void Report::Issue(std::string text) {
  issues.push_back(std::move(text));
  ok = false;
}

void Report::Warn(std::string text) { warnings.push_back(std::move(text)); }

void to_json(Json& j, const Report& r) {
  j = Json::object();
  j["ok"] = r.ok;
  j["issues"] = r.issues.empty() ? Json(nullptr) : Json(r.issues);
  j["warnings"] = r.warnings.empty() ? Json(nullptr) : Json(r.warnings);
}

void from_json(const Json& j, Report& r) {
  json::GetTo(j, "ok", r.ok);
  json::GetTo(j, "issues", r.issues);
  json::GetTo(j, "warnings", r.warnings);
}

Report VerifyToolResult(std::string_view tool, const std::optional<Error>& failure,
                        const tools::Result& result) {
  Report r;
  if (failure) {
    r.Issue("tool error: " + failure->message());
    return r;
  }
  if (!utf8::Valid(result.output)) r.Issue("output is not valid UTF-8");
  if (result.output.size() > kLargeOutput) r.Warn("output is very large and will be truncated");
  // A difference means the redactor replaced something. The result passed in stays as it is; only
  // the warning is recorded here.
  if (security::RedactSecrets(result.output) != result.output) {
    r.Warn("output contained secrets; they were redacted");
  }
  if (tool.starts_with("shell.") && !result.ok) r.Warn("command exited with a non-zero status");
  // Output of nothing but white space counts as empty, yet a tool that returned structured data
  // gets no warning.
  if (text::TrimSpace(result.output).empty() && result.data.is_null()) {
    r.Warn("tool returned no output");
  }
  return r;
}

Report VerifyMemoryEntry(const memory::Entry& entry) {
  Report r;
  if (!memory::IsKind(entry.kind)) r.Issue("unknown memory kind");
  if (text::TrimSpace(entry.content).empty()) r.Issue("empty content");
  if (entry.content.size() > kMaxMemoryContent) r.Issue("content too long");
  // Written as a negated range so that NaN is refused too.
  if (!(entry.importance >= 0 && entry.importance <= 1)) {
    r.Issue("importance must be between 0 and 1");
  }
  if (security::RedactSecrets(entry.content) != entry.content) {
    r.Issue("content contains a secret and must not be memorised");
  }
  return r;
}

Report VerifySecurity(const SecurityPosture& p) {
  Report r;
  if (!p.vault_encrypted) r.Issue("secrets vault is not encrypted");
  // The vault's own notice says why its key is unsealed more exactly (a locked
  // keyring is not a missing one); the general line would repeat it.
  if (p.vault_encrypted && !p.key_protected && p.notice.empty()) {
    r.Warn("vault key is protected by file permissions only (Secret Service unavailable)");
  }
  if (!p.notice.empty()) r.Warn(p.notice);
  if (p.webhook_exposed) r.Issue("webhook server must only listen on 127.0.0.1");
  for (const std::string& root : p.allowed_roots) {
    // Case and trailing separators are removed before comparing: "C:\Windows\" becomes
    // "c:\windows" and is refused, while "/home/" becomes "/home" and passes. An empty entry is
    // refused like "/".
    std::string folded = text::AsciiLower(root);
    while (!folded.empty() && (folded.back() == '/' || folded.back() == '\\')) folded.pop_back();
    // "/" and drive roots fold to "" or "x:"; the Windows folder stays refused
    // as text even though no Linux path has that form.
    if (folded.empty() || folded.ends_with(':') || folded == "c:\\windows") {
      r.Issue("an allowed folder is a whole drive or system root: " + root);
    }
  }
  if (p.mode == "auto") r.Warn("Auto mode runs medium-risk tools without asking");
  // Adds to the general Auto mode warning above, so with the shell enabled both appear.
  if (p.shell_enabled && p.mode == "auto") {
    r.Warn("shell commands are enabled while in Auto mode (they still require approval)");
  }
  if (!p.app_lock_on) r.Warn("app lock PIN is off");
  if (!p.telemetry_off) r.Warn("telemetry should be off");
  return r;
}

}  // namespace ardun::verifier
