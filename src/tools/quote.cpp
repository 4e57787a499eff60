/*
 * Turns text into a double-quoted, escaped string in which control characters, invisible
 * characters and broken UTF-8 show up as escapes. Quote decodes one character at a time and copies
 * other valid text unchanged.
 */
#include "tools/quote.h"

#include <cstdio>

#include "base/utf8.h"

namespace ardun::tools {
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
    // The length tells a broken byte from a genuine U+FFFD, which takes three bytes in UTF-8 and
    // is copied as it is. A stray 0xff becomes \xff.
    if (c == 0xFFFD && len == 1 && b >= 0x80) {  // an invalid byte
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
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

}  // namespace ardun::tools
