/*
 * Turns the loosely typed arguments of a tool call into C++ values and builds and serialises the
 * records around it. Args holds one JSON object; Str, Int and Bool look a name up through Find and
 * convert what is there, falling back to "", the given default or false instead of failing.
 * ShortestGeneral and LeadingInt do the conversions that need more than a cast. The to_json
 * overloads write plain data and leave out functions and images.
 */
#include "tools/tool.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace ardun::tools {
namespace {

// The shortest text that reads back as `x`, in general form: exponent notation
// when the decimal exponent is below -4 or at least 6 (1e+06, 1.5e-07),
// plain digits otherwise (42, 0.5).
std::string ShortestGeneral(double x) {
  // NaN and infinities have no exponent part to split on below, so they leave early with fixed
  // spellings.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (ec != std::errc()) return "";
  std::string sci(buf, end);  // "-d.ddde±XX"
  // The number is taken apart into sign, digits without the point, and exponent, then laid out
  // again: 123.45 arrives as "1.2345e+02" and gives digits "12345" and exp 2.
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string sign = sci[0] == '-' ? "-" : "";
  std::string digits;
  for (size_t i = sign.size(); i < e; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    // The width in %02d is a minimum: 1e6 is padded to "1e+06", while 1e300 keeps its three
    // digits.
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out + ebuf;
  }
  // exp is -4 to -1 here. For 0.0012 the digits are "12" and exp is -3, so two zeros follow the
  // point.
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  size_t int_len = static_cast<size_t>(exp) + 1;
  // Shortest digits carry no trailing zeros, so whole numbers get them back: 1200 has digits "12"
  // and int_len 4, hence two zeros.
  if (digits.size() <= int_len) return sign + digits + std::string(int_len - digits.size(), '0');
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

// A base-10 signed 64-bit integer at the start of `s` after blanks; nothing on
// overflow or when no digit follows the optional sign.
std::optional<int64_t> LeadingInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                          s[i] == '\v' || s[i] == '\f'))
    ++i;
  s.remove_prefix(i);
  // from_chars takes a minus sign but neither blanks nor a plus, so those are removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

}  // namespace

Args::Args(Json values) : values_(values.is_object() ? std::move(values) : Json::object()) {}

// The pointer leads into values_, so use it before the next Set. An argument holding JSON null is
// still found, which makes Has true for it.
const Json* Args::Find(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &*it;
}

bool Args::Has(std::string_view name) const { return Find(name) != nullptr; }

Args& Args::Set(std::string_view name, Json value) {
  values_[std::string(name)] = std::move(value);
  return *this;
}

std::string Args::Str(std::string_view name) const {
  const Json* v = Find(name);
  if (!v) return "";
  switch (v->type()) {
    case Json::value_t::string:
      return v->get<std::string>();
    case Json::value_t::number_integer:
      return std::to_string(v->get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v->get<uint64_t>());
    case Json::value_t::number_float:
      return ShortestGeneral(v->get<double>());
    case Json::value_t::boolean:
      return v->get<bool>() ? "true" : "false";
    default:
      return "";
  }
}

int64_t Args::Int(std::string_view name, int64_t def) const {
  const Json* v = Find(name);
  if (!v) return def;
  switch (v->type()) {
    case Json::value_t::number_integer:
      return v->get<int64_t>();
    // The JSON parser stores non-negative integers as unsigned, so a plain 42 comes through here
    // too.
    case Json::value_t::number_unsigned: {
      uint64_t u = v->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? def
                                                                            : static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      // NaN fails the comparisons below, and the negation then sends it to `def` as well. The
      // upper bound is exclusive because 2^63 does not fit an int64_t, while -2^63 does.
      double d = std::trunc(v->get<double>());
      // Values outside the integer range have no truncation; keep the default.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return def;
      return static_cast<int64_t>(d);
    }
    case Json::value_t::string:
      return LeadingInt(v->get_ref<const std::string&>()).value_or(def);
    default:
      return def;
  }
}

bool Args::Bool(std::string_view name) const {
  const Json* v = Find(name);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    return s == "true" || s == "1" || s == "yes";
  }
  return false;
}

void to_json(Json& j, const Result& r) {
  j = Json::object();
  j["ok"] = r.ok;
  j["output"] = r.output;
  if (!r.data.is_null()) j["data"] = r.data;
}

void to_json(Json& j, const Tool& t) {
  j = Json::object();
  j["name"] = t.name;
  j["description"] = t.description;
  j["risk"] = t.risk;
  // Starting from an object gives a tool without parameters {} instead of null.
  Json params = Json::object();
  for (const auto& [k, v] : t.params) params[k] = v;
  j["params"] = std::move(params);
  j["category"] = t.category;
}

// risk_for is left empty; a tool whose risk depends on its arguments sets it on the returned
// record.
Tool Make(std::string name, std::string category, std::string risk, std::string description,
          std::map<std::string, std::string> params, Handler handler, Describer describe) {
  Tool t;
  t.name = std::move(name);
  t.category = std::move(category);
  t.risk = std::move(risk);
  t.description = std::move(description);
  t.params = std::move(params);
  t.handler = std::move(handler);
  t.describe = std::move(describe);
  return t;
}

Result Done(std::string output, Json data) {
  Result r;
  r.ok = true;
  r.output = std::move(output);
  r.data = std::move(data);
  return r;
}

}  // namespace ardun::tools
