// Feeds arbitrary text to the calculator: it must answer or refuse, never
// crash, hang or return a non-finite value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/calc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view expr(reinterpret_cast<const char*>(data), size);
  auto v = ardun::tools::EvalMath(expr);
  if (v && !std::isfinite(*v)) std::abort();
  if (v) (void)ardun::tools::FormatNumber(*v);
  return 0;
}
