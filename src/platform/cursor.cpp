/*
 * Converts a PNG into a cursor file, reads such a file back, and installs it as an X cursor theme.
 * PNGToCUR and ReadCUR share one fixed layout, a 62-byte header followed by the colour rows from
 * the bottom up and then a mask, so a change to one needs the same change in the other.
 * ApplySystemCursor parses the file, writes the theme folder and then has the desktop select it.
 * The desktop is reached through CursorDesktop, whose GSettings form runs the gsettings program.
 */
#include "platform/cursor.h"

#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "platform/datadir.h"
#include "platform/process.h"
#include "store/files.h"

namespace ardun::platform {
namespace {

// Appends the low 16 bits, low byte first, whatever the byte order of the machine: 0x1234 becomes
// 34 12.
void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}
// Does no bounds check, so callers compare the size first. The casts stop a byte such as 0xff from
// being sign-extended over the higher bits.
uint32_t Get16(std::string_view b, size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t Get32(std::string_view b, size_t at) { return Get16(b, at) | (Get16(b, at + 2) << 16); }

// The mask has one bit per pixel and its rows are padded to 4 bytes: a width of 32 takes 4 bytes a
// row, a width of 33 takes 8.
size_t MaskBytes(uint32_t w, uint32_t h) { return ((w + 31) / 32) * 4 * h; }

// Every X cursor name a desktop asks a theme for, all pointing at the one image,
// as the program's cursor replaces every system cursor.
constexpr const char* kCursorNames[] = {
    "default",
    "arrow",
    "top_left_arrow",
    "help",
    "question_arrow",
    "left_ptr_watch",
    "progress",
    "watch",
    "wait",
    "crosshair",
    "cross",
    "tcross",
    "xterm",
    "text",
    "ibeam",
    "size_fdiag",
    "nw-resize",
    "se-resize",
    "nwse-resize",
    "bd_double_arrow",
    "size_bdiag",
    "ne-resize",
    "sw-resize",
    "nesw-resize",
    "fd_double_arrow",
    "size_hor",
    "sb_h_double_arrow",
    "ew-resize",
    "col-resize",
    "e-resize",
    "w-resize",
    "size_ver",
    "sb_v_double_arrow",
    "ns-resize",
    "row-resize",
    "n-resize",
    "s-resize",
    "fleur",
    "move",
    "all-scroll",
    "size_all",
    "up_arrow",
    "center_ptr",
    "hand1",
    "hand2",
    "pointer",
    "pointing_hand",
    "person",
};

}  // namespace

Result<std::string> PNGToCUR(std::span<const unsigned char> png) {
  png_image img;
  // libpng's simplified interface requires a zeroed structure with the version set before the
  // first call.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size()))
    return Error("the file is not a readable PNG image");
  uint32_t w = img.width, h = img.height;
  // Checked from the PNG header, before memory for the pixels is taken. The upper bound also keeps
  // both sizes within the single bytes they get in the cursor file.
  if (w < 8 || w > 128 || h < 8 || h > 128) {
    png_image_free(&img);
    return Error("cursor image must be between 8 and 128 pixels (got " + std::to_string(w) + "×" +
                 std::to_string(h) + ")");
  }
  // Makes libpng convert whatever the PNG holds to 8-bit RGBA. It has to come before
  // PNG_IMAGE_SIZE, which computes from the format.
  img.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> rgba(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return Error("the file is not a readable PNG image");
  }
  // A 32 × 32 image has 4096 bytes of colour and 128 of mask, which makes a file of 4286 bytes
  // with the 62 of headers.
  const uint32_t pixels = 4 * w * h;
  const size_t mask = MaskBytes(w, h);
  std::string out;
  out.reserve(62 + pixels + mask);
  Put16(out, 0);  // reserved
  Put16(out, 2);  // cursor
  Put16(out, 1);  // one image
  out += static_cast<char>(w);
  out += static_cast<char>(h);
  out += '\0';  // colour count
  out += '\0';  // reserved
  // In a cursor file these two fields are the hot spot, placed here at the centre of the image.
  Put16(out, w / 2);
  Put16(out, h / 2);
  // The size of everything after the directory: the 40-byte bitmap header, the colours and the
  // mask. It starts at offset 22, after 6 bytes of file header and 16 of directory entry.
  Put32(out, static_cast<uint32_t>(40 + pixels + mask));
  Put32(out, 22);
  Put32(out, 40);
  Put32(out, w);
  Put32(out, 2 * h);  // colour bitmap and mask together
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, 0);
  Put32(out, static_cast<uint32_t>(pixels + mask));
  for (int i = 0; i < 4; ++i) Put32(out, 0);
  // The mask is left all zero, so transparency comes from the alpha channel alone.
  out.resize(62 + pixels + mask, '\0');
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const unsigned char* s = &rgba[(y * w + x) * 4];
      // Bitmap rows run from the bottom up, so the top row of the PNG is written last.
      size_t at = 62 + ((h - y - 1) * w + x) * 4;
      uint32_t a = s[3];
      // Multiplies the colour by its alpha: 200 at alpha 128 becomes 100. The largest product, 255
      // × 257 × 255, still fits in 32 bits.
      auto pre = [a](uint32_t c) { return static_cast<char>(((c * 257 * a) / 255) / 256); };
      out[at] = pre(s[2]);
      out[at + 1] = pre(s[1]);
      out[at + 2] = pre(s[0]);
      out[at + 3] = static_cast<char>(a);
    }
  }
  return out;
}

Result<CursorImage> ReadCUR(std::string_view b) {
  auto bad = [] { return Error("the file is not a cursor file of Ardun's own"); };
  // The length test has to stay first, as the reads after it go up to byte 41 unchecked.
  if (b.size() < 62 || Get16(b, 0) != 0 || Get16(b, 2) != 2 || Get16(b, 4) != 1) return bad();
  uint32_t w = static_cast<unsigned char>(b[6]), h = static_cast<unsigned char>(b[7]);
  if (w == 0 || h == 0 || Get32(b, 18) != 22 || Get32(b, 22) != 40 || Get32(b, 26) != w ||
      Get32(b, 30) != 2 * h || Get16(b, 36) != 32 || Get32(b, 38) != 0)
    return bad();
  // The mask is not part of this test, because it is never read.
  if (b.size() < 62 + size_t{4} * w * h) return bad();
  CursorImage img;
  img.width = static_cast<int>(w);
  img.height = static_cast<int>(h);
  // A hot spot outside the picture is pulled back to its last column or row.
  img.hot_x = static_cast<int>(std::min(Get16(b, 10), w - 1));
  img.hot_y = static_cast<int>(std::min(Get16(b, 12), h - 1));
  img.argb.resize(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)  // BGRA bytes little-endian are ARGB words
      img.argb[y * w + x] = Get32(b, 62 + ((h - y - 1) * w + x) * 4);
  return img;
}

std::string XcursorFile(const CursorImage& image) {
  constexpr uint32_t kImageType = 0xfffd0002;
  std::string out;
  out += "Xcur";
  Put32(out, 16);       // file header size
  Put32(out, 0x10000);  // version
  Put32(out, 1);        // table of contents entries
  Put32(out, kImageType);
  Put32(out, static_cast<uint32_t>(image.width));  // nominal size
  // 16 bytes of file header plus one table entry of 12.
  Put32(out, 28);                                  // position of the image chunk
  Put32(out, 36);                                  // chunk header size
  Put32(out, kImageType);
  // Type and nominal size must repeat the table entry, or libXcursor rejects the chunk.
  Put32(out, static_cast<uint32_t>(image.width));
  Put32(out, 1);  // chunk version
  Put32(out, static_cast<uint32_t>(image.width));
  Put32(out, static_cast<uint32_t>(image.height));
  Put32(out, static_cast<uint32_t>(image.hot_x));
  Put32(out, static_cast<uint32_t>(image.hot_y));
  Put32(out, 0);  // delay
  // The pixels go out as they are: ReadCUR has already put the top row first, and PNGToCUR has
  // multiplied in the alpha that Xcursor expects.
  for (uint32_t px : image.argb) Put32(out, px);
  return out;
}

Result<std::string> CursorThemeDir() {
  auto data = DataHome();
  if (!data) return data.error();
  // The folder carries the same name that ApplySystemCursor passes to SelectTheme, which is how
  // the desktop finds it.
  return *data + "/icons/" + std::string(AppName());
}

Status ApplySystemCursor(std::string_view cur_path, CursorDesktop& desktop) {
  std::ifstream in{std::string(cur_path), std::ios::binary};
  if (!in) return Error("cannot read the cursor file " + std::string(cur_path));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Parsed before anything is written, so an unusable file leaves the installed theme as it was.
  auto image = ReadCUR(bytes.str());
  if (!image) return image.error();
  auto dir = CursorThemeDir();
  if (!dir) return dir.error();
  TRY(store::WriteToDisk(*dir + "/index.theme", "[Icon Theme]\nName=" + std::string(AppName()) +
                                                    "\nComment=The cursor chosen in Ardun AI\n"));
  std::string cursors = *dir + "/cursors";
  TRY(store::WriteToDisk(cursors + "/left_ptr", XcursorFile(*image)));
  for (const char* name : kCursorNames) {
    std::string link = cursors + "/" + name;
    // symlink fails on an existing name, so the link of an earlier run is removed first; on a
    // first run there is none, hence ENOENT is accepted.
    if (::unlink(link.c_str()) != 0 && errno != ENOENT)
      return Error("replace cursor " + std::string(name) + ": " + std::strerror(errno));
    // The target is relative to the link's own folder, so the links still work if the theme folder
    // moves.
    if (::symlink("left_ptr", link.c_str()) != 0)
      return Error("link cursor " + std::string(name) + ": " + std::strerror(errno));
  }
  // Comes last, so the desktop is not pointed at a theme whose files or links could not be
  // written.
  return desktop.SelectTheme(AppName());
}

Status ResetSystemCursor(CursorDesktop& desktop) { return desktop.ResetTheme(); }

namespace {
Status RunGSettings(std::vector<std::string> args) {
  Command cmd;
  cmd.argv = {"gsettings"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  HideWindow(cmd);
  // The background context sets no deadline of its own, so the ten seconds are what bounds the
  // wait.
  auto res = RunCommand(Context::Background(), cmd, std::chrono::seconds(10));
  if (!res) return res.error().Wrap("cannot change the desktop's cursor theme: %w");
  if (res->timed_out)
    return Error("cannot change the desktop's cursor theme: gsettings did not answer");
  if (res->exit_code != 0) {
    std::string err(text::TrimSpace(res->err));
    return Error("cannot change the desktop's cursor theme: " +
                 (err.empty() ? "gsettings failed" : err.substr(0, 160)));
  }
  return Ok();
}
}  // namespace

Status GSettingsCursorDesktop::SelectTheme(std::string_view name) {
  return RunGSettings({"set", "org.gnome.desktop.interface", "cursor-theme", std::string(name)});
}

Status GSettingsCursorDesktop::ResetTheme() {
  // Goes back to the desktop's default, not to the theme that was in use before SelectTheme.
  return RunGSettings({"reset", "org.gnome.desktop.interface", "cursor-theme"});
}

}  // namespace ardun::platform
