// Security refusals and the mode × risk policy.
//
// A refusal is an ardun::Error of kind kSecurity whose text is
// "security: CODE: REASON" (codes such as "rate_limited", "path_outside",
// "mode_denied", "approval_required"). All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ardun::security {

// A new refusal with a stable code and a human reason.
Error NewError(std::string code, std::string reason);

// True when `e` is (or wraps) a security refusal.
bool IsSecurityError(const Error& e);

// The risk of a tool action.
enum class Risk { kLow, kMedium, kHigh };

// "low", "medium" or "high".
std::string_view RiskName(Risk r);
// "low"/"medium"/"high" map to themselves; an empty text is medium; any other
// text is high (an unknown risk is never treated as safe).
Risk ParseRisk(std::string_view text);

// The policy decision for an assistant mode ("ask", "plan", "act", "auto",
// "safe") and a risk: "allow", "approve" or "deny".
std::string RequiresApproval(std::string_view mode, Risk risk);

}  // namespace ardun::security
