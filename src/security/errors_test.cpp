/*
 * Pins down the refusal text, the parsing of risks and the full policy table. The expectations are
 * literal strings, so a change of wording or policy in the implementation has to be made here as
 * well. The cases lean towards odd input: wrapped errors, wrong letter case, and empty or unknown
 * words.
 */
#include "security/errors.h"

#include <gtest/gtest.h>

namespace ardun::security {
namespace {

TEST(SecurityErrorTest, TextCarriesCodeAndReasonAndSurvivesWrapping) {
  Error e = NewError("rate_limited", "too many requests, slow down a little");
  EXPECT_EQ(e.message(), "security: rate_limited: too many requests, slow down a little");
  EXPECT_EQ(e.code(), "rate_limited");
  EXPECT_EQ(e.reason(), "too many requests, slow down a little");
  EXPECT_TRUE(IsSecurityError(e));
  // Wrapping adds context around the refusal, yet both its kind and its code must still be found.
  Error wrapped = e.Wrap("tool fs.read: %w");
  EXPECT_TRUE(IsSecurityError(wrapped));
  EXPECT_EQ(wrapped.code(), "rate_limited");
  // Errors of other kinds must not pass for refusals.
  EXPECT_FALSE(IsSecurityError(Error("disk full")));
  EXPECT_FALSE(IsSecurityError(Error::NotFound()));
}

TEST(RiskTest, UnknownRiskIsHighAndEmptyIsMedium) {
  EXPECT_EQ(ParseRisk("low"), Risk::kLow);
  EXPECT_EQ(ParseRisk("medium"), Risk::kMedium);
  EXPECT_EQ(ParseRisk("high"), Risk::kHigh);
  EXPECT_EQ(ParseRisk(""), Risk::kMedium);
  EXPECT_EQ(ParseRisk("HIGH"), Risk::kHigh);
  EXPECT_EQ(ParseRisk("Low"), Risk::kHigh);  // not a known risk: never treated as safe
  EXPECT_EQ(ParseRisk("trivial"), Risk::kHigh);
  // Round trip: each name that RiskName gives must parse back to the same value.
  for (Risk r : {Risk::kLow, Risk::kMedium, Risk::kHigh}) EXPECT_EQ(ParseRisk(RiskName(r)), r);
}

TEST(RequiresApprovalTest, ModeByRiskTable) {
  struct Case {
    const char* mode;
    const char* low;
    const char* medium;
    const char* high;
  };
  // Written out by hand instead of read from kTable, so an accidental edit there fails here.
  const Case cases[] = {
      {"ask", "allow", "deny", "deny"},
      {"plan", "deny", "deny", "deny"},
      {"act", "allow", "approve", "approve"},
      {"auto", "allow", "allow", "approve"},
      {"safe", "allow", "approve", "deny"},
      {"", "allow", "approve", "approve"},       // empty mode is "act"
      {"turbo", "allow", "approve", "approve"},  // unknown mode is "act"
      {"ACT", "allow", "approve", "approve"},
  };
  for (const Case& c : cases) {
    // Adds the mode to a failure message, since the expectations below are shared by all rows.
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(RequiresApproval(c.mode, Risk::kLow), c.low);
    EXPECT_EQ(RequiresApproval(c.mode, Risk::kMedium), c.medium);
    EXPECT_EQ(RequiresApproval(c.mode, Risk::kHigh), c.high);
  }
  // An unknown risk text is high in every mode, never "allow" under "auto".
  EXPECT_EQ(RequiresApproval("auto", ParseRisk("weird")), "approve");
  // "weird" parses as high, and the high column of "ask" is "deny".
  EXPECT_EQ(RequiresApproval("ask", ParseRisk("weird")), "deny");
}

}  // namespace
}  // namespace ardun::security
