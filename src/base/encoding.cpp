/*
 * Converts bytes to and from base64 and hex text. Both base64 variants run through one encoder and
 * one decoder, and the public functions only choose the alphabet and whether padding is used.
 * Decoding is strict: a bad length, a foreign character or nonzero leftover bits give an Error,
 * not partial output.
 */
#include "base/encoding.h"

#include <array>

namespace ardun::encoding {

namespace {

// The position of a character is its 6-bit value, so the order must not change. The two tables
// differ only at 62 and 63.
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8. Without padding the text may come
  // out shorter.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char stops bytes from 0x80 up from being sign-extended into the
  // neighbouring bits of the group.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // One byte left over fills two characters: 'f' (0x66) becomes 0x660000, giving 25 and 32, "Zg".
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> Decode(std::string_view in, const char* alphabet, bool pad) {
  std::array<int, 256> rev;
  rev.fill(-1);
  for (int k = 0; k < 64; ++k) rev[static_cast<unsigned char>(alphabet[k])] = k;
  if (pad) {
    if (in.size() % 4 != 0) return Error("illegal base64 data: bad length");
    // Strips at most two '='. Any further one stays in the text and fails the lookup below, as it
    // is in neither alphabet.
    if (!in.empty() && in.back() == '=') in.remove_suffix(1);
    if (!in.empty() && in.back() == '=') in.remove_suffix(1);
  }
  // A single character beyond whole groups carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return Error("illegal base64 data: bad length");
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    int v = rev[static_cast<unsigned char>(in[i])];
    if (v < 0) return Error("illegal base64 data at input byte " + std::to_string(i));
    // `acc` is never cleared: at most 12 low bits are still needed, and older ones shift out of
    // the unsigned value harmlessly.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero for a canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Error("illegal base64 data: trailing bits");
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStd, true); }
std::string Base64URLEncode(std::string_view bytes) { return Encode(bytes, kURL, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return Decode(text, kURL, false); }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  // The even length also guarantees that text[i + 1] exists in the loop.
  if (text.size() % 2 != 0) return Error("encoding/hex: odd length hex string");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) return Error("encoding/hex: invalid byte");
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

}  // namespace ardun::encoding
