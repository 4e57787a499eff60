/*
 * Cuts an image into binary messages and reads a single message back, and separately decides
 * whether a key combination may be pressed. ParseChunk undoes the header that ChunkFrame writes;
 * joining the pieces is left to the caller. KeyAllowed first passes each name through the
 * allow-list, then judges the combination as a set with Reserved and LeavesSession, so neither
 * order nor extra keys can hide a chord.
 */
#include "remote/protocol.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace ardun::remote {

namespace {

void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xff);
}

// Goes through uint8_t because char may be signed: 0xA0 would otherwise widen to 0xFFFFFFA0 and
// spoil the OR in ParseChunk. There is no bounds check, so callers test the length first.
uint32_t Byte(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

bool IsFKey(std::string_view k, int max) {
  if (k.size() < 2 || k.size() > 3 || k[0] != 'f') return false;
  int n = 0;
  for (char c : k.substr(1)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // The length limit keeps n at 99 or less; this range then refuses "f0" and, with a max of 12,
  // "f13".
  return n >= 1 && n <= max;
}

bool Known(std::string_view k) {
  static const std::set<std::string_view> names = {
      "ctrl",       "alt",  "shift",     "win",      "esc",    "escape",     "backspace",
      "enter",      "tab",  "space",     "up",       "down",   "left",       "right",
      "home",       "end",  "pageup",    "pagedown", "delete", "insert",     "volumeup",
      "volumedown", "mute", "playpause", "next",     "prev",   "printscreen"};
  if (names.contains(k)) return true;
  if (k.size() == 1 && ((k[0] >= 'a' && k[0] <= 'z') || (k[0] >= '0' && k[0] <= '9'))) {
    return true;
  }
  return IsFKey(k, 12);
}

// The keys of a combination as a set: names joined by "+", blanks ignored,
// any case, "del" read as "delete".
std::set<std::string> Keys(std::string_view combo) {
  std::set<std::string> keys;
  for (const auto& part : text::Split(combo, "+")) {
    std::string k;
    for (char c : part)
      if (c != ' ' && c != '\t') k += c;
    k = text::AsciiLower(k);
    keys.insert(k == "del" ? "delete" : k);
  }
  return keys;
}

// Ctrl+Alt+Delete and Win+L, pressed in any order and with any other keys
// held: the chord is what the system reacts to, not how it was written.
bool Reserved(const std::set<std::string>& keys) {
  if (keys.contains("ctrl") && keys.contains("alt") && keys.contains("delete")) return true;
  return keys.contains("win") && keys.contains("l");
}

}  // namespace

std::vector<std::string> ChunkFrame(uint32_t id, std::string_view jpeg) {
  std::vector<std::string> out;
  // Rounds up: 16001 bytes give (16001 + 15999) / 16000 = 2 chunks, and 0 bytes give 0. The header
  // has 16 bits for the count, so it can describe at most 65535 chunks.
  size_t count = (jpeg.size() + kChunkData - 1) / kChunkData;
  for (size_t i = 0; i < count; ++i) {
    // substr stops at the end of the image, which makes the last piece the short one.
    std::string_view piece = jpeg.substr(i * kChunkData, kChunkData);
    std::string m;
    m.reserve(kChunkHeader + piece.size());
    m += static_cast<char>(kChunkMarker);
    m += static_cast<char>(id >> 24);
    m += static_cast<char>((id >> 16) & 0xff);
    m += static_cast<char>((id >> 8) & 0xff);
    m += static_cast<char>(id & 0xff);
    Put16(m, static_cast<uint16_t>(i));
    Put16(m, static_cast<uint16_t>(count));
    m += piece;
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<Chunk> ParseChunk(std::string_view msg) {
  // The size test must come first, since Byte would read past the end of a shorter message. A bare
  // 9-byte header passes and yields empty data.
  if (msg.size() < kChunkHeader || Byte(msg, 0) != kChunkMarker) return std::nullopt;
  Chunk c;
  c.id = Byte(msg, 1) << 24 | Byte(msg, 2) << 16 | Byte(msg, 3) << 8 | Byte(msg, 4);
  c.index = static_cast<uint16_t>(Byte(msg, 5) << 8 | Byte(msg, 6));
  c.count = static_cast<uint16_t>(Byte(msg, 7) << 8 | Byte(msg, 8));
  // A view into `msg`, not a copy: the chunk's data is valid only as long as the message's bytes
  // are.
  c.data = msg.substr(kChunkHeader);
  return c;
}

bool KeyAllowed(std::string_view combo) {
  std::string clean;
  for (char c : combo)
    if (c != ' ') clean += c;
  clean = text::AsciiLower(clean);
  // The limit counts the bytes left after spaces are removed. Tabs are not removed here, so a name
  // containing one fails the allow-list.
  if (clean.size() > 40 || clean.empty()) return false;
  for (const auto& part : text::Split(clean, "+")) {
    if (!Known(part)) return false;
  }
  return !Reserved(Keys(clean)) && !LeavesSession(clean);
}

bool LeavesSession(std::string_view combo) {
  const std::set<std::string> keys = Keys(combo);
  bool ctrl = keys.contains("ctrl"), alt = keys.contains("alt");
  if (alt && keys.contains("printscreen")) return true;  // Alt+PrintScreen is SysRq
  if (ctrl && alt) {
    if (keys.contains("backspace")) return true;  // kills the X server where enabled
    // Looks at every key, so "ctrl+alt+shift+f3" is caught by its "f3" although shift is held too.
    for (const auto& k : keys) {
      if (IsFKey(k, 12)) return true;  // switches to a text console
    }
  }
  return false;
}

}  // namespace ardun::remote
