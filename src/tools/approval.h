// The records that cross from the tool registry to the approval broker, and
// the standing grants an "always" answer leaves behind.
//
// The broker (the one `Approver` of the program) belongs to the application
// core; Execute calls it with the caller's context and blocks only that caller.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ardun::tools {

// "once" (run this call), "always" (run it and remember a grant) or "deny".
// Execute treats every other text as "deny".
using ApprovalDecision = std::string;

inline constexpr std::string_view kApproveOnce = "once";
inline constexpr std::string_view kApproveAlways = "always";
inline constexpr std::string_view kApproveDeny = "deny";

// One call waiting for the user's answer. Every field is always serialised.
struct ApprovalRequest {
  std::string id;       // "ap_<unix ns>_<process-wide counter>"
  std::string tool;
  std::string risk;     // effective risk of this call
  std::string summary;  // the describer's summary (or the tool name), secrets redacted
  std::string target;   // the describer's target, secrets redacted
  std::string folder;   // folder of the call, may be empty
  std::string source;   // "chat", "ui", "automation", …
  int64_t ts = 0;       // Unix ms
};
void to_json(Json& j, const ApprovalRequest& r);
void from_json(const Json& j, ApprovalRequest& r);

// Asks the user whether a call may run. Implementations must be safe to call
// from several threads at once and must return when `ctx` ends.
class Approver {
 public:
  virtual ~Approver() = default;
  // The user's decision, or an error (timed out, too many pending, the
  // context's error), which makes the call fail.
  virtual ardun::Result<ApprovalDecision> RequestApproval(const Context& ctx,
                                                          const ApprovalRequest& req) = 0;
};

// A standing "always" permission. Stored as one JSON array under "tools.grants".
struct Grant {
  std::string tool;   // compared exactly
  std::string scope;  // a folder, or a target text with its secrets redacted
                      // (for "shell.exec" the command as given, but redacted)
  int64_t added = 0;  // Unix ms, informational
};
void to_json(Json& j, const Grant& g);
void from_json(const Json& j, Grant& g);

}  // namespace ardun::tools
