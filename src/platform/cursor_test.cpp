/*
 * Checks the cursor conversion byte by byte and the theme installation inside a temporary data
 * folder. MakePNG and SetPixel build small images in memory; PNGToCUR turns them into cursor
 * bytes, which are compared with a hand-built file or saved for ApplySystemCursor to read.
 * RecordingDesktop stands in for the desktop setting, so the tests can see which theme calls were
 * made, and in which order, without changing the user's session.
 */
#include "platform/cursor.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "platform/datadir.h"
#include "platform/test_util.h"

namespace ardun::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using namespace std::string_view_literals;

// An RGBA PNG of w × h; `pixels` is RGBA, rows top first (zero when empty).
std::vector<unsigned char> MakePNG(int w, int h, std::vector<unsigned char> pixels = {}) {
  // A short or empty buffer is filled up with zeros, which makes the missing pixels fully
  // transparent.
  pixels.resize(static_cast<size_t>(w) * h * 4);
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // libpng runs twice: the first call only reports the memory needed, the second writes the PNG
  // and stores the length it used, to which the buffer is then cut.
  EXPECT_TRUE(png_image_write_get_memory_size(img, size, 0, pixels.data(), 0, nullptr));
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

void SetPixel(std::vector<unsigned char>& px, int w, int x, int y,
              std::initializer_list<unsigned char> rgba) {
  // Four bytes per pixel, rows top first: in an image 8 wide, pixel (0, 7) starts at byte (7 * 8 +
  // 0) * 4 = 224.
  std::copy(rgba.begin(), rgba.end(), px.begin() + (y * w + x) * 4);
}

TEST(Cursor, PNGToCURGoldenBytes) {
  std::vector<unsigned char> px(8 * 8 * 4, 0);
  SetPixel(px, 8, 0, 0, {255, 0, 0, 255});     // opaque red, top-left
  SetPixel(px, 8, 1, 0, {10, 20, 30, 0});      // fully transparent
  SetPixel(px, 8, 2, 0, {200, 100, 50, 128});  // half transparent: premultiplied
  SetPixel(px, 8, 0, 7, {0, 255, 0, 255});     // opaque green, bottom-left
  auto cur = PNGToCUR(MakePNG(8, 8, px));
  ASSERT_TRUE(cur) << cur.error().message();

  // The directory gives a data length of 0x148 = 328 (40 header + 256 pixels + 32 mask) at offset
  // 0x16 = 22. The bitmap height is 16, not 8, because it counts the picture and the mask
  // together.
  auto header = encoding::HexDecode(
      "000002000100"
      "08080000"
      "04000400"
      "48010000"
      "16000000"  // directory
      "28000000"
      "08000000"
      "10000000"
      "0100"
      "2000"
      "00000000"
      "20010000"
      "00000000000000000000000000000000");  // bitmap header
  ASSERT_TRUE(header);
  // The mask has one bit per pixel with rows padded to four bytes, so 8 rows take 32 bytes. The
  // transparent pixel at (1, 0) stays zero here: premultiplying by alpha 0 removes its colour.
  std::string want = *header + std::string(256 + 32, '\0');
  // Bitmap rows are stored bottom first, so (0, 0) lands at 62 + 56 * 4 = 286 and (0, 7) right
  // behind the headers at 62.
  auto put = [&](int x, int y, std::string_view bgra) {
    want.replace(62 + ((8 - y - 1) * 8 + x) * 4, 4, bgra);
  };
  // The sv suffix keeps the full length; as a plain C string this literal would end at its first
  // NUL.
  put(0, 0, "\x00\x00\xff\xff"sv);
  // Scaled by 128/255, red 200 becomes 100 (0x64), green 100 becomes 50 (0x32) and blue 50 becomes
  // 25 (0x19), stored as blue, green, red, alpha.
  put(2, 0, "\x19\x32\x64\x80"sv);
  put(0, 7, "\x00\xff\x00\xff"sv);
  ASSERT_EQ(cur->size(), 350u);
  EXPECT_EQ(encoding::HexEncode(*cur), encoding::HexEncode(want));
}

TEST(Cursor, PNGToCURSizesAndRefusals) {
  auto big = PNGToCUR(MakePNG(128, 128));
  ASSERT_TRUE(big);
  // At 128 pixels a mask row is 16 bytes and needs no padding: 128 * 16 = 2048.
  EXPECT_EQ(big->size(), 22u + 40 + 65536 + 2048);

  auto odd = PNGToCUR(MakePNG(7, 200));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "cursor image must be between 8 and 128 pixels (got 7×200)");
  // Here the width is allowed and only the height is one too large, so both sides must be checked.
  EXPECT_FALSE(PNGToCUR(MakePNG(8, 129)));

  const unsigned char junk[] = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
  auto bad = PNGToCUR(junk);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the file is not a readable PNG image");
}

class RecordingDesktop final : public CursorDesktop {
 public:
  // Success is returned each time, so a failing Apply or Reset cannot be blamed on the desktop.
  Status SelectTheme(std::string_view name) override {
    calls.push_back("select:" + std::string(name));
    return Ok();
  }
  Status ResetTheme() override {
    calls.push_back("reset");
    return Ok();
  }
  std::vector<std::string> calls;
};

TEST(Cursor, ApplyInstallsAThemeAndSelectsIt) {
  TempDir tmp;
  ScopedEnv data("XDG_DATA_HOME", tmp.path());
  std::vector<unsigned char> px(8 * 8 * 4, 0);
  SetPixel(px, 8, 0, 0, {255, 0, 0, 255});
  auto cur = PNGToCUR(MakePNG(8, 8, px));
  ASSERT_TRUE(cur);
  std::string cur_path = tmp.path() + "/ardun.cur";
  // The temporary stream closes at the end of this statement, so the bytes are on file before they
  // are read back.
  std::ofstream(cur_path, std::ios::binary) << *cur;

  RecordingDesktop desktop;
  ASSERT_TRUE(ApplySystemCursor(cur_path, desktop));
  EXPECT_EQ(desktop.calls, std::vector<std::string>{"select:" + std::string(AppName())});

  std::string dir = tmp.path() + "/icons/" + std::string(AppName()) + "/cursors";
  std::ostringstream xcur;
  xcur << std::ifstream(dir + "/left_ptr", std::ios::binary).rdbuf();
  const std::string bytes = xcur.str();
  ASSERT_EQ(bytes.size(), 64u + 8 * 8 * 4);
  EXPECT_EQ(bytes.substr(0, 4), "Xcur");
  EXPECT_EQ(bytes.substr(64, 4), "\x00\x00\xff\xff"sv);  // ARGB 0xffff0000, top-left first
  // The last byte is the alpha of the bottom-right pixel, which was left transparent.
  EXPECT_EQ(bytes[64 + 4 * 8 * 8 - 1], '\0');
  // Every cursor the desktop may ask for shows the same picture.
  for (const char* name : {"default", "xterm", "hand2", "watch"})
    EXPECT_EQ(std::filesystem::canonical(dir + "/" + name),
              std::filesystem::canonical(dir + "/left_ptr"));

  // Applying again replaces the links instead of failing on them.
  ASSERT_TRUE(ApplySystemCursor(cur_path, desktop));
  ASSERT_TRUE(ResetSystemCursor(desktop));
  EXPECT_EQ(desktop.calls.back(), "reset");
}

TEST(Cursor, ApplyRefusesFilesItDidNotMake) {
  TempDir tmp;
  ScopedEnv data("XDG_DATA_HOME", tmp.path());
  std::string path = tmp.path() + "/x.cur";
  std::ofstream(path) << "garbage";
  RecordingDesktop desktop;
  EXPECT_FALSE(ApplySystemCursor(path, desktop));
  EXPECT_FALSE(ApplySystemCursor(tmp.path() + "/missing.cur", desktop));
  // A file that is unreadable or missing must be refused before the desktop is touched, or the
  // user would be switched to a theme that was not installed.
  EXPECT_TRUE(desktop.calls.empty());
}

}  // namespace
}  // namespace ardun::platform
