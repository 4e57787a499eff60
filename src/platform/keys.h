// Internal to the platform package: the program's key codes (the virtual-key
// numbers its settings and tools use, such as 65 for A and 112 for F1) and
// their X keysyms.
#pragma once

#include <cstdint>

namespace ardun::platform {

// The keysym that `vk` stands for, or 0 when it has none.
uint32_t KeysymForVK(uint32_t vk);

// The keysym that types Unicode code point `cp`.
uint32_t KeysymForCodePoint(char32_t cp);

}  // namespace ardun::platform
