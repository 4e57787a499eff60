/*
 * Writes JSON values as text and parses text back, reporting malformed input as an Error instead
 * of an exception.
 */
#include "base/json.h"

#include "base/text.h"

namespace ardun::json {

std::string Dump(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string DumpEscaped(const Json& j, int indent) {
  std::string s = Dump(j, indent);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips two bytes of the three-byte sequence; the loop's own step takes the third.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<Json> Parse(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error("json: invalid JSON");
  return j;
}

}  // namespace ardun::json
