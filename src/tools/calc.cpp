#include "tools/calc.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "tools/quote.h"

namespace ardun::tools {
namespace {

constexpr size_t kMaxExprBytes = 1000;
constexpr int kMaxDepth = 100;
constexpr double kE = 2.718281828459045;
constexpr double kPi = 3.141592653589793;

using Func = double (*)(double);

// The one-argument functions, by lower-case name.
Func LookupFunc(std::string_view name) {
  struct Row {
    std::string_view name;
    Func fn;
  };
  static constexpr Row kFuncs[] = {
      {"sqrt", [](double x) { return std::sqrt(x); }},
      {"abs", [](double x) { return std::fabs(x); }},
      {"sin", [](double x) { return std::sin(x); }},
      {"cos", [](double x) { return std::cos(x); }},
      {"tan", [](double x) { return std::tan(x); }},
      {"asin", [](double x) { return std::asin(x); }},
      {"acos", [](double x) { return std::acos(x); }},
      {"atan", [](double x) { return std::atan(x); }},
      {"ln", [](double x) { return std::log(x); }},
      {"log", [](double x) { return std::log10(x); }},
      {"log2", [](double x) { return std::log2(x); }},
      {"exp", [](double x) { return std::exp(x); }},
      {"floor", [](double x) { return std::floor(x); }},
      {"ceil", [](double x) { return std::ceil(x); }},
      {"round", [](double x) { return std::round(x); }},  // halves away from zero
  };
  for (const auto& r : kFuncs)
    if (r.name == name) return r.fn;
  return nullptr;
}

// Bytes are classified one at a time as Latin-1 characters.
bool IsSpaceByte(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0;
}
bool IsLetterByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == 0xAA || c == 0xB5 ||
         c == 0xBA || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
}
bool IsDigitByte(unsigned char c) { return c >= '0' && c <= '9'; }

// Typographic operators to ASCII, "**" to "^", and commas padded with blanks.
std::string Rewrite(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    std::string_view rest = s.substr(i);
    if (rest.starts_with("\u00d7")) {
      out += '*';
      i += 2;
    } else if (rest.starts_with("\u00f7")) {
      out += '/';
      i += 2;
    } else if (rest.starts_with("\u2212")) {
      out += '-';
      i += 3;
    } else if (rest.starts_with("**")) {
      out += '^';
      i += 2;
    } else if (s[i] == ',') {
      out += " , ";
      ++i;
    } else {
      out += s[i++];
    }
  }
  return out;
}

double Factorial(double v) {
  if (v < 0 || v > 170 || v != std::trunc(v)) return NAN;
  double r = 1;
  for (int i = 2; i <= static_cast<int>(v); ++i) r *= i;
  return r;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  ardun::Result<double> Expr() {
    if (depth_ >= kMaxDepth) return Error("expression too deeply nested");
    ++depth_;
    auto r = ExprBody();
    --depth_;
    return r;
  }

  // The rest of the text after trailing white space, empty when all was read.
  std::string_view Rest() {
    Peek();
    return s_.substr(pos_);
  }

 private:
  unsigned char Peek() {
    while (pos_ < s_.size() && IsSpaceByte(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : 0;
  }

  ardun::Result<double> ExprBody() {
    double v = TRY(Term());
    for (;;) {
      unsigned char c = Peek();
      if (c != '+' && c != '-') return v;
      ++pos_;
      double r = TRY(Term());
      v = c == '+' ? v + r : v - r;
    }
  }

  ardun::Result<double> Term() {
    double v = TRY(Power());
    for (;;) {
      unsigned char c = Peek();
      if (c != '*' && c != '/' && c != '%') return v;
      ++pos_;
      double r = TRY(Power());
      if (c == '*') {
        v *= r;
      } else if (c == '/') {
        if (r == 0) return Error("division by zero");
        v /= r;
      } else {
        if (r == 0) return Error("modulo by zero");
        v = std::fmod(v, r);
      }
    }
  }

  // Right-associative; recursion is bounded by the input length.
  ardun::Result<double> Power() {
    double base = TRY(Unary());
    if (Peek() != '^') return base;
    ++pos_;
    double exp = TRY(Power());
    return std::pow(base, exp);
  }

  ardun::Result<double> Unary() {
    unsigned char c = Peek();
    if (c == '+' || c == '-') {
      ++pos_;
      double v = TRY(Unary());
      return c == '-' ? -v : v;
    }
    return Primary();
  }

  ardun::Result<double> Primary() {
    unsigned char c = Peek();
    if (c == '(') {
      ++pos_;
      double v = TRY(Expr());
      if (Peek() != ')') return Error("missing )");
      ++pos_;
      return Postfix(v);
    }
    if (c == '.' || IsDigitByte(c)) return Number();
    if (IsLetterByte(c)) return Name();
    if (c == 0) return Error("unexpected end of expression");
    return Error("unexpected " + Quote(s_.substr(pos_, 1)));
  }

  ardun::Result<double> Number() {
    size_t start = pos_;
    while (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == '_' ||
                                IsDigitByte(static_cast<unsigned char>(s_[pos_]))))
      ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      size_t j = pos_ + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j < s_.size() && IsDigitByte(static_cast<unsigned char>(s_[j]))) {
        while (j < s_.size() && IsDigitByte(static_cast<unsigned char>(s_[j]))) ++j;
        pos_ = j;
      }
    }
    std::string_view scanned = s_.substr(start, pos_ - start);
    std::string clean;
    for (char ch : scanned)
      if (ch != '_') clean.push_back(ch);
    auto bad = [&] { return Error("bad number " + Quote(scanned)); };
    double v = 0;
    const char* first = clean.data();
    const char* last = first + clean.size();
    auto [p, ec] = std::from_chars(first, last, v);
    if (p != last || clean.empty()) return bad();
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as the nearest tiny value; overflow is no number.
      v = std::strtod(clean.c_str(), nullptr);
      if (std::isinf(v)) return bad();
    } else if (ec != std::errc()) {
      return bad();
    }
    return Postfix(v);
  }

  ardun::Result<double> Name() {
    size_t start = pos_;
    while (pos_ < s_.size() && (IsLetterByte(static_cast<unsigned char>(s_[pos_])) ||
                                IsDigitByte(static_cast<unsigned char>(s_[pos_]))))
      ++pos_;
    std::string name = text::AsciiLower(s_.substr(start, pos_ - start));
    if (name == "e") return kE;
    if (name == "pi") return kPi;
    if (Peek() != '(') return Error("unknown name " + Quote(name));
    ++pos_;
    std::vector<double> args;
    args.push_back(TRY(Expr()));
    while (Peek() == ',') {
      ++pos_;
      args.push_back(TRY(Expr()));
    }
    if (Peek() != ')') return Error("missing )");
    ++pos_;
    if (Func fn = LookupFunc(name); fn && args.size() == 1) return Postfix(fn(args[0]));
    if (name == "max" || name == "min") {
      double v = args[0];
      for (size_t i = 1; i < args.size(); ++i) {
        double a = args[i];
        // A NaN argument stays NaN, so the final check reports it.
        if (std::isnan(v) || std::isnan(a)) {
          v = NAN;
        } else if (name == "max" ? a > v : a < v) {
          v = a;
        }
      }
      return Postfix(v);
    }
    if (name == "pow") {
      if (args.size() != 2) return Error("pow needs 2 arguments");
      return Postfix(std::pow(args[0], args[1]));
    }
    return Error("unknown function " + Quote(name));
  }

  double Postfix(double v) {
    while (Peek() == '!') {
      ++pos_;
      v = Factorial(v);
      if (std::isnan(v)) break;
    }
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

ardun::Result<double> EvalMath(std::string_view expr) {
  if (expr.size() > kMaxExprBytes) return Error("expression too long");
  std::string text = Rewrite(expr);
  Parser p(text);
  double v = TRY(p.Expr());
  if (std::string_view rest = p.Rest(); !rest.empty()) return Error("unexpected " + Quote(rest));
  if (!std::isfinite(v)) return Error("result is not a finite number");
  return v;
}

std::string FormatNumber(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[64];
  if (x == std::trunc(x) && std::fabs(x) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", x);
  } else {
    std::snprintf(buf, sizeof buf, "%.12g", x);
  }
  return buf;
}

}  // namespace ardun::tools
