// The calculator: evaluates one arithmetic expression typed by a user or
// written by a model, by recursive descent over doubles; no code runs.
// Input length (1000 bytes) and nesting (100 levels) are bounded. Pure;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ardun::tools {

// The finite value of `expr`: + - * / % ^ (right-associative; "**" too),
// postfix "!", parentheses, the constants e and pi, the functions sqrt, abs,
// sin, cos, tan, asin, acos, atan, ln, log, log2, exp, floor, ceil, round, and
// max, min, pow. "×", "÷" and "−" read as *, / and -.
ardun::Result<double> EvalMath(std::string_view expr);

// Whole numbers below 10^15 without decimals; others with at most 12
// significant digits (0.3, 1e+15, 2.5e-07); +Inf, -Inf and NaN.
std::string FormatNumber(double x);

}  // namespace ardun::tools
