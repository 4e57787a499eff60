/*
 * Reads a camera command out of free text by matching whole words, ignoring case. Typographic
 * apostrophes are turned into ASCII ones first, because the negation pattern knows only that form
 * of "don't".
 */
#include "app/camera.h"

#include <regex>

namespace ardun::app {

std::string PlainApostrophes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xE2\x80\x99") == 0) {
      out += '\'';
      // The loop's own ++i adds the third step, so the whole three-byte UTF-8 sequence is skipped.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

CameraIntent cameraIntent(std::string_view raw) {
  static const auto flags = std::regex::icase | std::regex::ECMAScript;
  static const std::regex camera(R"(\b(camera|webcam)\b)", flags);
  static const std::regex look_word(R"(\b(look|see|watch|view|show|check|use)\b)", flags);
  static const std::regex live(R"(\b(live|real-?time)\b)", flags);
  static const std::regex off_word(R"(\b(stop|off|end|quit|pause)\b)", flags);
  static const std::regex negation(R"(\b(don'?t|do not|never|no longer)\b)", flags);
  const std::string text = PlainApostrophes(raw);
  if (!std::regex_search(text, camera)) return {};
  const bool off = std::regex_search(text, off_word);
  if (std::regex_search(text, live)) return {"live", !off};
  const bool look = std::regex_search(text, look_word);
  // An off word alone turns the camera off, as in "turn off the camera". With a look word it does
  // not: "show the end of the table on camera" matches "end" and "show" and gives {"look", true}.
  if (std::regex_search(text, negation) || (off && !look)) return {"live", false};
  if (look) return {"look", true};
  return {};
}

}  // namespace ardun::app
