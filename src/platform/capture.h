// Screen capture: the whole X screen (every monitor) read once, scaled down by
// nearest neighbour and encoded as JPEG data URLs. Stateless; safe from any
// thread (each call uses an X connection of its own).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/geometry.h"

namespace ardun::platform {

// An RGBA picture, rows top first, 4 bytes per pixel.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// The virtual screen (all monitors) in screen coordinates. On X the root
// window spans every monitor, so x and y are 0.
Result<Rect> VirtualScreen();

// The whole virtual screen as an opaque RGBA picture, with its top-left corner.
struct Capture {
  Image image;
  int x = 0;
  int y = 0;
};
Result<Capture> CaptureScreen();

// `img` scaled to at most `max_width` pixels wide by nearest neighbour, and the
// factor (source width / new width; 1 when unchanged). A `max_width` of 0 or
// less, or not below the width, returns the picture unchanged. The height is
// at least 1 pixel.
struct Scaled {
  Image image;
  double scale = 1;
};
Scaled Downscale(const Image& img, int max_width);

// A JPEG of `img` at `quality` (clamped to 1-100): the bytes and the data URL
// "data:image/jpeg;base64," + standard Base64 of them.
struct JPEG {
  std::string data_url;
  std::string bytes;
};
Result<JPEG> JPEGDataURL(const Image& img, int quality);

// A capture scaled to at most `max_width`. A point (px, py) of the scaled
// picture is the screen point (X + px × Scale, Y + py × Scale).
struct Shot {
  Image image;
  int X = 0, Y = 0;  // the virtual screen's top-left corner
  int W = 0, H = 0;  // the captured size
  double Scale = 1;  // captured width / scaled width
  int Width = 0, Height = 0;
};
Result<Shot> CaptureScaled(int max_width);

}  // namespace ardun::platform
