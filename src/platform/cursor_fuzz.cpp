// Cursor conversion takes a PNG the user picked: any bytes must give an image
// or an error, and a converted cursor must read back.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/cursor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ardun::platform;
  auto cur = PNGToCUR(std::span<const unsigned char>(data, size));
  if (cur && !ReadCUR(*cur)) __builtin_trap();
  (void)ReadCUR(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
