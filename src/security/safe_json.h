// Parsing of untrusted JSON with size, depth and forbidden-key limits enforced
// while parsing, so no input can exhaust memory or the stack.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace ardun::security {

// The parsed value, or a refusal ("json_too_large", "json_deep",
// "json_forbidden_key", "json_invalid", ...).
Result<Json> SafeJSONParse(std::string_view bytes);

// Parses and decodes over `dest` (absent keys keep their values). A decoding
// failure is a refusal too.
template <class T>
Status SafeJSONParse(std::string_view bytes, T& dest) {
  auto j = SafeJSONParse(bytes);
  if (!j) return j.error();
  try {
    from_json(*j, dest);
  } catch (const std::exception& e) {
    return Error::Security("json_invalid", e.what());
  }
  return Ok();
}

}  // namespace ardun::security
