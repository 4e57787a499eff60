// Parsing of untrusted JSON with size, depth and forbidden-key limits enforced
// while parsing, so no input can exhaust memory or the stack. Pure functions;
// thread-safe.
#pragma once

#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/json.h"

namespace ardun::security {

// The first JSON value of `bytes` (text after it is not examined), or a refusal:
// "json_large" above 8 MiB, "json_invalid" with the decoder's text, "json_deep"
// for a value nested deeper than 64 levels (the top value is level 0),
// "json_pollution" for an object key "__proto__", "constructor" or "prototype".
Result<Json> SafeJSONParse(std::string_view bytes);

// Like SafeJSONParse, but text after the first value is "json_invalid" too.
Result<Json> SafeJSONParseWhole(std::string_view bytes);

// Parses and decodes over `dest` (absent keys keep their values). Text after
// the value and a decoding failure are "json_invalid" refusals too.
template <class T>
Status SafeJSONParse(std::string_view bytes, T& dest) {
  auto j = SafeJSONParseWhole(bytes);
  if (!j) return j.error();
  if constexpr (std::is_same_v<T, Json>) {
    dest = std::move(*j);
  } else {
    try {
      j->get_to(dest);
    } catch (const std::exception& e) {
      return Error::Security("json_invalid", e.what());
    }
  }
  return Ok();
}

}  // namespace ardun::security
