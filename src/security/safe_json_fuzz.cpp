// Any input: no crash, no hang, no deep recursion; a parsed tree never nests
// deeper than the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "security/errors.h"
#include "security/safe_json.h"

namespace {

size_t Depth(const ardun::Json& j) {
  size_t deepest = 0;
  if (j.is_structured()) {
    for (const auto& child : j) deepest = std::max(deepest, Depth(child) + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = ardun::security::SafeJSONParse(bytes);
  if (r.has_value() && Depth(*r) > 64) std::abort();
  if (!r.has_value() && !ardun::security::IsSecurityError(r.error())) std::abort();
  auto whole = ardun::security::SafeJSONParseWhole(bytes);
  if (whole.has_value() && !r.has_value()) std::abort();
  return 0;
}
