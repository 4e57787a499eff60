/*
 * Runs EvalMath and FormatNumber over tables of inputs paired with the value, error message or
 * text each must give. The value table pins down precedence and associativity, while the error
 * table pins down which message wins and how much of the input it quotes. A third test sits right
 * at the length and nesting limits. Nest builds the repetitive inputs for the error and limit
 * tests.
 */
#include "tools/calc.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ardun::tools {
namespace {

// `n` copies of `open`, then `inner`, then `n` copies of `close`.
std::string Nest(int n, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  s += inner;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

TEST(EvalMathTest, Values) {
  struct Case {
    const char* expr;
    double want;
  };
  // A sign binds tighter than a power, so -2^2 is (-2)^2 = 4. Powers group from the right: 2^3^2
  // is 2^9 = 512. 2*3%4 runs left to right as 6 % 4 = 2, and 3!! is 6! = 720.
  const Case cases[] = {
      {"(2+3)*sqrt(16)", 20},     {"2**3", 8},
      {"6\u00d77", 42},           {"84\u00f72", 42},
      {"5 \u2212 7", -2},         {"1_000 + 0.5", 1000.5},
      {"1e3", 1000},              {"1E+2", 100},
      {"2.5e-1", 0.25},           {".5", 0.5},
      {"1.", 1},                  {"-2^2", 4},
      {"2^-1", 0.5},              {"2^3^2", 512},
      {"10 - 4 - 3", 3},          {"2*3%4", 2},
      {"-7 % 3", -1},             {"7.5 % 2", 1.5},
      {"3!", 6},                  {"sqrt(16)!", 24},
      {"0!", 1},                  {"3!!", 720},
      {"max(3, 9, 4)", 9},        {"min(5)", 5},
      {"max(1,2)+min(4,3)", 5},   {"pow(2,10)", 1024},
      {"PI", M_PI},               {"E", M_E},
      {"round(2.5)", 3},          {"round(-2.5)", -3},
      {"floor(-1.5)", -2},        {"ceil(1.2)", 2},
      {"log(1000)", 3},           {"log2(8)", 3},
      {"ln(e)", 1},               {"abs(-3)", 3},
      {"sqrt (9)", 3},            {"- - 3", 3},
      {"+4", 4},                  {"\t1 +\n2 ", 3},
      {"1e-400", 0},              {"1 / 0.5", 2},
      {"cos(0)+sin(0)+tan(0)", 1}, {"exp(0)+atan(0)+asin(0)+acos(1)", 1},
  };
  for (const auto& c : cases) {
    auto v = EvalMath(c.expr);
    ASSERT_TRUE(v) << c.expr << ": " << v.error().message();
    // The tolerance is absolute up to 1 and relative above: 1e-12 for 0.25, 7.2e-10 for 720.
    EXPECT_NEAR(*v, c.want, 1e-12 * std::max(1.0, std::fabs(c.want))) << c.expr;
  }
}

TEST(EvalMathTest, Errors) {
  struct Case {
    // Owns its text, since some rows are built from temporaries that a pointer would outlive.
    std::string expr;
    const char* want;
  };
  // A failed argument must not be hidden: log(-1) is NaN, and std::fmax would answer 1. The 1001
  // digits must fail on length before they are read as a number too large, as 1e999 is.
  const Case cases[] = {
      {"1/0", "division by zero"},
      {"1/-0", "division by zero"},
      {"5 % 0", "modulo by zero"},
      {"log(0)", "result is not a finite number"},
      {"(-1)!", "result is not a finite number"},
      {"2.5!", "result is not a finite number"},
      {"171!", "result is not a finite number"},
      {"sqrt(-1)", "result is not a finite number"},
      {"10^400", "result is not a finite number"},
      {"max(log(-1), 1)", "result is not a finite number"},
      {"(-1)!!", "unexpected \"!\""},
      {"2 3", "unexpected \"3\""},
      {"pi!", "unexpected \"!\""},
      {"2pi", "unexpected \"pi\""},
      {"e(2)", "unexpected \"(2)\""},
      {"1.2.3", "bad number \"1.2.3\""},
      {"1e999", "bad number \"1e999\""},
      {"._", "bad number \"._\""},
      {"foo", "unknown name \"foo\""},
      {"FOO", "unknown name \"foo\""},
      {"foo(1)", "unknown function \"foo\""},
      {"sqrt(1,2)", "unknown function \"sqrt\""},
      {"pow(2)", "pow needs 2 arguments"},
      {"pow(1,2,3)", "pow needs 2 arguments"},
      {"max()", "unexpected \")\""},
      {"(1+2", "missing )"},
      {"max(1,2", "missing )"},
      {"", "unexpected end of expression"},
      {"1+", "unexpected end of expression"},
      {"#", "unexpected \"#\""},
      {"2 # 3", "unexpected \"# 3\""},
      {"1 + \"", "unexpected \"\\\"\""},
      {std::string(1001, '1'), "expression too long"},
      {Nest(100, "(", "1", ")"), "expression too deeply nested"},
  };
  for (const auto& c : cases) {
    auto v = EvalMath(c.expr);
    ASSERT_FALSE(v) << c.expr.substr(0, 40) << " gave " << *v;
    EXPECT_EQ(v.error().message(), c.want) << c.expr.substr(0, 40);
  }
}

TEST(EvalMathTest, LimitsAreInclusive) {
  // Exactly 1000 bytes with an operand in the last one, so a lost tail would make the sum an error
  // and value_or would give 0.
  std::string s(1000, ' ');
  s[0] = '1';
  s[500] = '+';
  s[999] = '1';
  ASSERT_EQ(s.size(), 1000u);
  EXPECT_EQ(EvalMath(s).value_or(0), 2);
  // The outermost expression is level 1, so 99 nested groups still fit.
  EXPECT_EQ(EvalMath(Nest(99, "(", "7", ")")).value_or(0), 7);
  EXPECT_EQ(EvalMath(Nest(99, "abs(", "-1", ")")).value_or(0), 1);
  // Long chains of signs and powers are bounded by the length alone.
  EXPECT_TRUE(EvalMath(Nest(999, "-", "1", "")));
  // Grows by two from 1, so it stops at 999 bytes; one more pair would pass the 1000-byte limit.
  std::string powers = "1";
  while (powers.size() < 998) powers += "^1";
  EXPECT_EQ(EvalMath(powers).value_or(0), 1);
}

TEST(FormatNumberTest, Texts) {
  struct Case {
    double x;
    const char* want;
  };
  // 123456789012.7 rounds to 12 digits; 1234567890123.5 has 13 before the point, so it takes an
  // exponent.
  const Case cases[] = {
      {42, "42"},
      {-7, "-7"},
      {-0.0, "-0"},
      {2.5, "2.5"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3, "0.333333333333"},
      {1e15, "1e+15"},
      {999999999999999, "999999999999999"},
      {2.5e-7, "2.5e-07"},
      {0.0001, "0.0001"},
      {123456789012.7, "123456789013"},
      {1234567890123.5, "1.23456789012e+12"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.x), c.want) << c.x;
}

}  // namespace
}  // namespace ardun::tools
