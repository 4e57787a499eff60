/*
 * Builds and recognises security refusals and decides what a mode permits at a given risk.
 * ParseRisk turns text into a Risk, which RequiresApproval uses to pick a column in the row of the
 * mode.
 */
#include "security/errors.h"

namespace ardun::security {

Error NewError(std::string code, std::string reason) {
  return Error::Security(std::move(code), std::move(reason));
}

bool IsSecurityError(const Error& e) { return e.Is(ErrorKind::kSecurity); }

std::string_view RiskName(Risk r) {
  switch (r) {
    case Risk::kLow:
      return "low";
    case Risk::kMedium:
      return "medium";
    case Risk::kHigh:
      return "high";
  }
  // Reached only by a value outside the enumerators, which counts as high.
  return "high";
}

Risk ParseRisk(std::string_view text) {
  // The comparison is case-sensitive, so even "Low" ends up as high.
  if (text == "low") return Risk::kLow;
  if (text == "medium" || text.empty()) return Risk::kMedium;
  return Risk::kHigh;
}

std::string RequiresApproval(std::string_view mode, Risk risk) {
  // Rows: decision for low, medium, high. An empty or unknown mode is "act".
  struct Row {
    std::string_view mode;
    const char* low;
    const char* medium;
    const char* high;
  };
  static constexpr Row kTable[] = {
      {"ask", "allow", "deny", "deny"},       {"plan", "deny", "deny", "deny"},
      {"act", "allow", "approve", "approve"}, {"auto", "allow", "allow", "approve"},
      {"safe", "allow", "approve", "deny"},
  };
  // Index 2 is the "act" row, kept when no mode matches, so reordering kTable would change the
  // default.
  const Row* row = &kTable[2];
  for (const Row& r : kTable) {
    if (r.mode == mode) row = &r;
  }
  switch (risk) {
    case Risk::kLow:
      return row->low;
    case Risk::kMedium:
      return row->medium;
    case Risk::kHigh:
      return row->high;
  }
  return row->high;
}

}  // namespace ardun::security
