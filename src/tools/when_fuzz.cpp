// Feeds arbitrary text to the time-expression parser against a fixed
// reference: it must answer or refuse, never crash or hang.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/when.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Berlin", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ref = std::chrono::system_clock::time_point(std::chrono::seconds(1773151629));
  (void)ardun::tools::ParseWhen(text, ref);
  return 0;
}
