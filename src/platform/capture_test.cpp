/*
 * Tests scaling and JPEG encoding on pictures made in memory, so no X server is needed.
 * Coordinates writes each pixel's position into its four channels and At reads it back, so a
 * scaled pixel tells which source pixel it was copied from.
 */
#include "platform/capture.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace ardun::platform {
namespace {

// A picture whose every pixel encodes its own coordinates.
Image Coordinates(int w, int h) {
  Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.rgba[(static_cast<size_t>(y) * w + x) * 4];
      // Low byte first: an x of 3837 is stored as 0xfd and 0x0e. Positions up to 65535 fit.
      p[0] = static_cast<uint8_t>(x & 0xff);
      p[1] = static_cast<uint8_t>(x >> 8);
      p[2] = static_cast<uint8_t>(y & 0xff);
      p[3] = static_cast<uint8_t>(y >> 8);
    }
  return img;
}

std::pair<int, int> At(const Image& img, int x, int y) {
  const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
  return {p[0] | (p[1] << 8), p[2] | (p[3] << 8)};
}

TEST(Capture, DownscaleByNearestNeighbour) {
  Image wide = Coordinates(3840, 300);
  Scaled s = Downscale(wide, 1280);
  EXPECT_EQ(s.scale, 3.0);
  EXPECT_EQ(s.image.width, 1280);
  EXPECT_EQ(s.image.height, 100);
  // Scaled (px, py) shows the source pixel (px × scale, py × scale).
  EXPECT_EQ(At(s.image, 0, 0), std::make_pair(0, 0));
  EXPECT_EQ(At(s.image, 5, 7), std::make_pair(15, 21));
  // The last pixel comes from 1279 × 3 and 99 × 3, the top-left corner of its 3 × 3 block, not the
  // picture's last pixel.
  EXPECT_EQ(At(s.image, 1279, 99), std::make_pair(3837, 297));

  for (int max : {4000, 3840, 0, -5}) {
    Scaled same = Downscale(wide, max);
    EXPECT_EQ(same.scale, 1.0) << max;
    EXPECT_EQ(same.image.width, 3840) << max;
  }
  // A very flat picture keeps at least one row.
  EXPECT_EQ(Downscale(Coordinates(3000, 1), 100).image.height, 1);
}

TEST(Capture, JPEGDataURLRoundTripsAndRefusesEmptyPictures) {
  auto jpeg = JPEGDataURL(Coordinates(64, 32), 50);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(jpeg->data_url.compare(0, prefix.size(), prefix), 0);
  EXPECT_EQ(*encoding::Base64Decode(jpeg->data_url.substr(prefix.size())), jpeg->bytes);
  // A JPEG stream opens with the start marker FF D8, followed by the FF of the next marker.
  EXPECT_EQ(jpeg->bytes.substr(0, 3), "\xff\xd8\xff");
  EXPECT_FALSE(JPEGDataURL(Image{}, 70));
  // Has a size but no pixels, so checking width and height alone would let it through.
  EXPECT_FALSE(JPEGDataURL(Image{10, 10, {}}, 70));
}

}  // namespace
}  // namespace ardun::platform
