// The data-channel protocol of a remote-desktop session, as plain values: the
// binary frame chunks and the check a key combination from the other device
// must pass. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ardun::remote {

// Image bytes per chunk, and the size of a chunk's header.
inline constexpr size_t kChunkData = 16000;
inline constexpr size_t kChunkHeader = 9;
inline constexpr uint8_t kChunkMarker = 0x56;

// `jpeg` cut into binary messages: the marker 0x56, the frame id (4 bytes),
// the chunk index and the chunk count (2 bytes each, big-endian), then at
// most 16000 bytes of the image. An empty image gives no chunk.
std::vector<std::string> ChunkFrame(uint32_t id, std::string_view jpeg);

// One chunk read back; none when the message is not a chunk.
struct Chunk {
  uint32_t id = 0;
  uint16_t index = 0;
  uint16_t count = 0;
  std::string_view data;
};
std::optional<Chunk> ParseChunk(std::string_view msg);

// Whether a key combination from the other device may be pressed: at most 40
// bytes; every key (names joined by "+", spaces ignored, any case) on the
// allow-list (ctrl, alt, shift, win, letters, digits, F1–F12 and the named
// keys of the platform's table); neither Ctrl+Alt+Delete nor Win+L; and none
// of the combinations that reach past the session on Linux
// (Ctrl+Alt+Backspace, Ctrl+Alt+F1–F12, Alt+PrintScreen, which is SysRq).
// Each refused combination is refused in any order and with other keys added.
bool KeyAllowed(std::string_view combo);

// Whether a key combination reaches past the desktop session on Linux:
// Ctrl+Alt+Backspace, Ctrl+Alt+F1–F12 or Alt+PrintScreen (SysRq), keys in any
// order, any case, blanks ignored.
bool LeavesSession(std::string_view combo);

}  // namespace ardun::remote
