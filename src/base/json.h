// JSON on nlohmann/json with the program's conventions: keys keep their
// insertion order, empty optional fields are left out, decoding writes over an
// existing record (absent keys keep the record's values), and every writer
// replaces invalid UTF-8 with U+FFFD instead of failing.
//
// This header is heavy; include it from .cpp files and from the headers of
// records that must be (de)serialised, not from widely included headers.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ardun {

using Json = nlohmann::ordered_json;

namespace json {

// Compact (indent < 0) or indented text; invalid UTF-8 becomes U+FFFD.
std::string Dump(const Json& j, int indent = -1);

// Like Dump, but also escapes <, >, &, U+2028 and U+2029 as \u003c, \u003e,
// \u0026, \u2028 and \u2029, for bytes that are signed, hashed or embedded in a page.
std::string DumpEscaped(const Json& j, int indent = -1);

// Parses trusted text (the program's own records). Untrusted input goes through
// the security package's SafeJSONParse, which bounds size and depth.
Result<Json> Parse(std::string_view text);

// Decodes `text` over `target`: keys present in the text replace the record's
// values, absent keys keep them. Requires a from_json that reads with GetTo.
template <class T>
Status DecodeInto(std::string_view text, T& target) {
  auto parsed = Parse(text);
  if (!parsed) return parsed.error();
  try {
    from_json(*parsed, target);
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
  return Ok();
}

// Copies j[key] into `out` when the key is present and not null; otherwise
// leaves `out` as it is. Throws nlohmann's type_error on a mismatched type.
template <class T>
void GetTo(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}
template <class T>
void GetTo(const Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->template get<T>();
}

// Sets j[key] = v unless v is empty (""; an empty list or map; nullopt; false; 0).
template <class T>
void SetOmitEmpty(Json& j, const char* key, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v) return;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (v == T{}) return;
  } else if constexpr (requires { v.has_value(); }) {
    if (v.has_value()) j[key] = *v;
    return;
  } else if constexpr (requires { v.empty(); }) {
    if (v.empty()) return;
  }
  if constexpr (!requires { v.has_value(); }) j[key] = v;
}

}  // namespace json
}  // namespace ardun
