// Feeds arbitrary markup to the page-text helpers that read pages and search
// results from the web: they must never crash or hang, and valid UTF-8 in must
// stay valid UTF-8 out (a decoded character reference must never produce a
// surrogate or a value past U+10FFFF).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "tools/web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view markup(reinterpret_cast<const char*>(data), size);
  const bool valid = ardun::utf8::Valid(markup);
  std::string unescaped = ardun::tools::UnescapeHTML(markup);
  std::string stripped = ardun::tools::StripTags(markup);
  if (valid && (!ardun::utf8::Valid(unescaped) || !ardun::utf8::Valid(stripped))) std::abort();
  return 0;
}
