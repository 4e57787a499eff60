/*
 * Sorts a spoken sentence into a camera command by whole-word patterns, after straightening curly
 * apostrophes so that one pattern finds both spellings of "don't". A sentence without a camera
 * word yields the empty intent.
 */
#include "app/services/screen/camera.h"

#include <re2/re2.h>

namespace ardun::app {

std::string PlainApostrophes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xE2\x80\x99") == 0) {
      out += '\'';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

CameraIntent cameraIntent(std::string_view raw) {
  static const RE2 camera(R"((?i)\b(camera|webcam)\b)");
  static const RE2 look_word(R"((?i)\b(look|see|watch|view|show|check|use)\b)");
  static const RE2 live(R"((?i)\b(live|real-?time)\b)");
  static const RE2 off_word(R"((?i)\b(stop|off|end|quit|pause)\b)");
  static const RE2 negation(R"((?i)\b(don'?t|do not|never|no longer)\b)");
  const std::string text = PlainApostrophes(raw);
  if (!RE2::PartialMatch(text, camera)) return {};
  const bool off = RE2::PartialMatch(text, off_word);
  if (RE2::PartialMatch(text, live)) return {"live", !off};
  const bool look = RE2::PartialMatch(text, look_word);
  // An off word beside a look word does not switch off: "use the camera, then stop" is a look,
  // "stop the camera" is off.
  if (RE2::PartialMatch(text, negation) || (off && !look)) return {"live", false};
  if (look) return {"look", true};
  return {};
}

}  // namespace ardun::app
