/*
 * Text helpers for trimming, ASCII case, splitting, joining, replacing and quoting. Where whole
 * characters matter, the code steps through UTF-8 with utf8::Decode, which yields a character and
 * its length in bytes; the other helpers work on plain bytes. TrimSpace returns a view into its
 * argument, so the caller must keep those bytes alive, while the rewriting helpers build new
 * strings.
 */
#include "base/text.h"

#include <cstdio>

#include "base/utf8.h"

namespace ardun::text {

bool IsSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B lies just outside this range, so it is not trimmed or collapsed; Quote escapes it
      // instead.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 0;
    char32_t c = utf8::Decode(s, start, &len);
    if (!IsSpace(c)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t i = end - 1;
    while (i > start && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
    size_t len = 0;
    char32_t c = utf8::Decode(s, i, &len);
    // The character must end exactly at `end`; otherwise the tail is broken UTF-8 and stays. For
    // "a" followed by C2 A0, i steps back to 1, two bytes decode to U+00A0, and `end` becomes 1.
    if (i + len != end || !IsSpace(c)) break;
    end = i;
  }
  return s.substr(start, end - start);
}

// Bytes outside A-Z stay as they are, so multi-byte UTF-8 survives and the locale plays no part.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding ASCII case never changes the length, so different sizes cannot match. Non-ASCII
  // letters must agree byte for byte.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string OneLine(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size());
  // A space is held back until the next visible character, which drops trailing runs; it is not
  // noted while `out` is empty, which drops leading ones. " a \n b " becomes "a b".
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t c = utf8::Decode(s, i, &len);
    if (IsSpace(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  if (utf8::RuneCount(out) <= n) return out;
  std::string cut(utf8::CutRunes(out, n));
  // The ellipsis is added after the cut, so it comes on top of `n`.
  return cut + "\xE2\x80\xA6";
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match without moving `start` forward, and the loop below would not
  // end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  // Empty pieces are kept: "a,,b" split at "," gives "a", "" and "b", and an empty text gives one
  // empty piece. Join with the same separator therefore restores the text.
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    // The search resumes after the match in the source, so inserted text is not searched again:
    // "aaa" with "aa" replaced by "b" gives "ba".
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

namespace {

// Characters that print nothing visible and would hide inside a message.
bool Invisible(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t c = utf8::Decode(s, i, &len);
    unsigned char b = static_cast<unsigned char>(s[i]);
    // A real U+FFFD in the text takes three bytes, so a length of 1 tells a broken byte from it.
    if (c == 0xFFFD && len == 1 && b >= 0x80) {  // an invalid byte
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Control characters without a short form are written in hex, such as \x1b.
          if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    } else if (Invisible(c)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace ardun::text
