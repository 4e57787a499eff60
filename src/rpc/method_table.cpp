#include "rpc/method_table.h"

#include <exception>

#include "base/utf8.h"

namespace ardun::rpc {
namespace detail {

bool DecodeBool(const Json& j, bool& out) {
  if (!j.is_boolean()) return false;
  out = j.get<bool>();
  return true;
}

bool DecodeString(const Json& j, std::string& out) {
  if (!j.is_string()) return false;
  out = j.get_ref<const std::string&>();
  return true;
}

bool DecodeDouble(const Json& j, double& out) {
  if (!j.is_number()) return false;
  out = j.get<double>();
  return true;
}

// nlohmann keeps non-negative integers as unsigned and negative ones as
// signed; a fraction or exponent makes a float, which no integer accepts.
bool DecodeInt64(const Json& j, int64_t& out) {
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (!std::in_range<int64_t>(v)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  if (!j.is_number_integer()) return false;
  out = j.get<int64_t>();
  return true;
}

bool DecodeUint64(const Json& j, uint64_t& out) {
  if (j.is_number_unsigned()) {
    out = j.get<uint64_t>();
    return true;
  }
  if (!j.is_number_integer()) return false;
  int64_t v = j.get<int64_t>();
  if (v < 0) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

bool DecodeWith(const std::function<void()>& from_json) {
  try {
    from_json();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string ArgInvalid(size_t position) { return "arg " + std::to_string(position) + ": invalid"; }

}  // namespace detail

namespace {

// Replaces what the JSON parser would refuse although the text is usable:
// invalid UTF-8 bytes and escaped lone UTF-16 surrogates (a page that cuts a
// string between the two halves of an emoji sends those) both become U+FFFD.
// Returns false, leaving `out` alone, when the text needs no repair.
bool RepairText(std::string_view in, std::string& out) {
  auto hex4 = [&](size_t i, unsigned& v) {
    if (i + 4 > in.size()) return false;
    v = 0;
    for (size_t k = i; k < i + 4; ++k) {
      char c = in[k];
      unsigned d = c >= '0' && c <= '9'   ? unsigned(c - '0')
                   : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                   : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                          : 16u;
      if (d == 16) return false;
      v = v * 16 + d;
    }
    return true;
  };
  // Positions of escapes "\uXXXX" that hold a lone surrogate.
  std::vector<size_t> lone;
  bool in_string = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\' && i + 1 < in.size()) {
      if (in[i + 1] != 'u') {
        ++i;
        continue;
      }
      unsigned v = 0;
      if (!hex4(i + 2, v)) {
        ++i;
        continue;
      }
      if (v >= 0xD800 && v <= 0xDBFF) {
        unsigned low = 0;
        if (i + 7 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' && hex4(i + 8, low) &&
            low >= 0xDC00 && low <= 0xDFFF) {
          i += 11;
          continue;
        }
        lone.push_back(i);
      } else if (v >= 0xDC00 && v <= 0xDFFF) {
        lone.push_back(i);
      }
      i += 5;
    }
  }
  bool valid = utf8::Valid(in);
  if (lone.empty() && valid) return false;
  std::string text;
  if (lone.empty()) {
    text.assign(in);
  } else {
    text.reserve(in.size());
    size_t from = 0;
    for (size_t at : lone) {
      text.append(in.substr(from, at - from));
      text.append("\\ufffd");
      from = at + 6;
    }
    text.append(in.substr(from));
  }
  out = valid ? std::move(text) : utf8::ToValid(text);
  return true;
}

// Nesting depth of the text's arrays and objects, outside strings; stops
// counting once past `limit`.
int Depth(std::string_view text, int limit) {
  int depth = 0;
  int max = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) max = depth;
      if (max > limit) return max;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return max;
}

}  // namespace

bool Table::Has(std::string_view name) const { return methods_.find(name) != methods_.end(); }

std::optional<WhileLocked> Table::LockPolicy(std::string_view name) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) return std::nullopt;
  return it->second.lock;
}

void Table::Insert(std::string name, size_t arity, Invoker invoke, WhileLocked lock,
                   std::string empty_result) {
  Entry e{name, arity, std::move(invoke), lock, std::move(empty_result)};
  auto it = methods_.find(name);
  if (it == methods_.end()) {
    names_.push_back(name);
    methods_.emplace(std::move(name), std::move(e));
  } else {
    it->second = std::move(e);
  }
}

Result<Reply> Table::Call(std::string_view name, std::string_view args) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) return Error::NotFound("no such method");
  const Entry& m = it->second;
  if (m.lock != WhileLocked::kAllowed && gate_) {
    if (std::optional<std::string> refused = gate_()) return Reply{m.empty_result, *refused};
  }

  Json list = Json::array();
  if (!args.empty()) {
    constexpr const char* kNotArray = "args must be a JSON array";
    // The array is level 1 here; its arguments may nest kMaxArgsDepth below it.
    if (Depth(args, kMaxArgsDepth + 1) > kMaxArgsDepth + 1) return Error(kNotArray);
    std::string repaired;
    if (RepairText(args, repaired)) args = repaired;
    list = Json::parse(args.begin(), args.end(), nullptr, /*allow_exceptions=*/false);
    if (list.is_discarded() || !list.is_array()) return Error(kNotArray);
  }
  if (list.size() > m.arity) return Error("too many args");
  return m.invoke(m.name, list);
}

std::string RenderMethodsJS(const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const std::string& n : names) list.push_back(n);
  return "// Generated from the back end's method table; do not edit.\nexport const METHODS = " +
         json::Dump(list) + ";\n";
}

}  // namespace ardun::rpc
