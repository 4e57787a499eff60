/*
 * Turns text into a double-quoted JavaScript string literal that can also stand inside an HTML
 * script element. The text is first made valid UTF-8, then copied byte by byte with the special
 * characters escaped; other non-ASCII characters pass through unchanged.
 */
#include "base/utf8.h"
#include "webview/webview.h"

namespace ardun::webview {

std::string JSString(std::string_view text) {
  std::string valid = utf8::ToValid(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out.push_back('"');
  static constexpr char kHex[] = "0123456789abcdef";
  auto unicode = [&](unsigned c) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
  };
  for (size_t i = 0; i < valid.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      // Escaped so that text such as "</script>" cannot end the surrounding element; the script
      // still sees the same characters.
      case '<':
      case '>':
      case '&':
        unicode(c);
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          unicode(c);
        } else if (c == 0xE2 && i + 2 < valid.size() &&
                   static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(valid[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(valid[i + 2]) == 0xA9)) {
          // Line and paragraph separators end a line in older script parsers.
          unicode(static_cast<unsigned char>(valid[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
          // With the loop's own step this passes all three bytes of the separator.
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace ardun::webview
