// Spoken camera commands: look once through the webcam, or switch the live
// camera on or off. The webcam itself belongs to the main page.
#pragma once

#include <string>
#include <string_view>

namespace ardun::app {

// What a spoken command asks of the camera: `kind` "look", "live" or "" (not
// a camera command); `on` whether the live camera is to be on (true for a look).
struct CameraIntent {
  std::string kind;
  bool on = false;
};
CameraIntent cameraIntent(std::string_view text);

// `text` without typographic apostrophes (’ becomes '), so that "don’t" and
// "don't" read alike.
std::string PlainApostrophes(std::string_view text);

}  // namespace ardun::app
