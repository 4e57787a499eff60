// Any input: no crash or hang; valid UTF-8 in gives valid UTF-8 out; the
// text that was not empty never comes back empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/utf8.h"
#include "security/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = ardun::security::RedactSecrets(text);
  if (ardun::utf8::Valid(text) && !ardun::utf8::Valid(out)) std::abort();
  if (out.empty() != text.empty()) std::abort();
  return 0;
}
