// The custom mouse cursor: a PNG turned into a cursor file, installed as the
// user's cursor theme. Stateless apart from the files and the desktop setting
// it changes; safe from any thread (two concurrent applications may
// interleave; the last writer wins).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ardun::platform {

// A .cur file of one 32-bit image with its hot spot at the centre, the colours
// premultiplied by alpha and an all-zero mask. Fails with "the file is not a
// readable PNG image", or "cursor image must be between 8 and 128 pixels (got
// W×H)".
Result<std::string> PNGToCUR(std::span<const unsigned char> png);

// The inverse for our own files: the hot spot and premultiplied ARGB pixels
// (top row first) of a cursor file that PNGToCUR made.
struct CursorImage {
  int width = 0;
  int height = 0;
  int hot_x = 0;
  int hot_y = 0;
  std::vector<uint32_t> argb;  // premultiplied, top row first
};
Result<CursorImage> ReadCUR(std::string_view bytes);

// The same image as an Xcursor file (one image, nominal size = its width).
std::string XcursorFile(const CursorImage& image);

// The desktop setting that selects the cursor theme.
class CursorDesktop {
 public:
  virtual ~CursorDesktop() = default;
  virtual Status SelectTheme(std::string_view name) = 0;
  // Back to the desktop's default theme.
  virtual Status ResetTheme() = 0;
};

// GNOME-style desktops: "gsettings set|reset org.gnome.desktop.interface cursor-theme".
class GSettingsCursorDesktop final : public CursorDesktop {
 public:
  Status SelectTheme(std::string_view name) override;
  Status ResetTheme() override;
};

// The folder of the program's cursor theme: DataHome()/icons/AppName().
Result<std::string> CursorThemeDir();

// Installs the cursor file at `cur_path` as the program's cursor theme (every
// standard X cursor name points at it) and selects that theme.
Status ApplySystemCursor(std::string_view cur_path, CursorDesktop& desktop);
// Selects the desktop's default cursor theme again.
Status ResetSystemCursor(CursorDesktop& desktop);

}  // namespace ardun::platform
