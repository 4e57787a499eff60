/*
 * Checks fitting into a work area, the JSON form of the geometry types, and the rectangles that
 * HitRectangles makes from clickable areas. The first test is a table of inputs and expected
 * results; the others compare exact text or inspect the rows of one ellipse.
 */
#include "platform/geometry.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/window.h"

namespace ardun::platform {
namespace {

TEST(Geometry, ClampRectFitsIntoTheWorkArea) {
  const Rect work{0, 0, 1920, 1040};
  // Besides the plain overhangs, the table holds work areas without width or height, a monitor
  // with negative coordinates, and an edge near INT_MAX: 2147483000 + 1000 does not fit in an int,
  // yet x must come out as 1920 - 1000 = 920.
  struct Case {
    Rect in, area, want;
  } cases[] = {
      {{-50, 10, 300, 200}, work, {0, 10, 300, 200}},
      {{1800, 10, 300, 200}, work, {1620, 10, 300, 200}},
      {{0, 0, 3000, 2000}, work, {0, 0, 1920, 1040}},
      {{10, 900, 300, 200}, work, {10, 840, 300, 200}},
      {{5, 5, 300, 200}, {0, 0, 0, 1040}, {5, 5, 300, 200}},
      {{5, 5, 300, 200}, {0, 0, 1920, 0}, {5, 5, 300, 200}},
      {{-3000, -3000, 100, 100}, {-1920, 0, 1920, 1080}, {-1920, 0, 100, 100}},
      {{2147483000, 0, 1000, 10}, work, {920, 0, 1000, 10}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClampRect(c.in, c.area), c.want)
        << c.in.X << "," << c.in.Y << " " << c.in.W << "x" << c.in.H;
  }
}

TEST(Geometry, JsonKeysAndHitAreaEmbedding) {
  WindowGeom g{{1, 2, 3, 4}, {0, 0, 1920, 1040}, 1.5};
  // The text is compared exactly, so the order of the keys is part of the check.
  EXPECT_EQ(
      json::Dump(Json(g)),
      R"({"window":{"x":1,"y":2,"w":3,"h":4},"work":{"x":0,"y":0,"w":1920,"h":1040},"scale":1.5})");
  auto parsed =
      json::Parse(R"([{"x":5,"y":6,"w":7,"h":8,"round":true},{"x":1,"y":1,"w":2,"h":2}])");
  ASSERT_TRUE(parsed);
  auto areas = parsed->get<std::vector<HitArea>>();
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(areas[0], (HitArea{{5, 6, 7, 8}, true}));
  // The second area has no "round" key and must come out as a plain rectangle.
  EXPECT_EQ(areas[1], (HitArea{{1, 1, 2, 2}, false}));
  EXPECT_EQ(json::Dump(Json(areas[0])), R"({"x":5,"y":6,"w":7,"h":8,"round":true})");
}

TEST(Geometry, HitRectanglesSkipEmptyAreasAndKeepOnePixel) {
  // With nothing to hit, the result is still a single pixel at the origin rather than an empty
  // list.
  EXPECT_EQ(HitRectangles({}), (std::vector<Rect>{{0, 0, 1, 1}}));
  EXPECT_EQ(HitRectangles({{{3, 3, 0, 5}, false}, {{3, 3, 5, -1}, true}}),
            (std::vector<Rect>{{0, 0, 1, 1}}));
  EXPECT_EQ(HitRectangles({{{3, 4, 5, 6}, false}}), (std::vector<Rect>{{3, 4, 5, 6}}));
  // A round area is its inscribed ellipse: rows inside the box, widest in the
  // middle, narrower at the top and bottom.
  auto rows = HitRectangles({{{10, 20, 40, 20}, true}});
  ASSERT_EQ(rows.size(), 20u);
  for (const Rect& r : rows) {
    EXPECT_GE(r.X, 10);
    EXPECT_LE(r.X + r.W, 50);
    EXPECT_EQ(r.H, 1);
  }
  // The half axes are 20 and 10. Half a pixel from the middle the half width is about 19.97, so
  // the row is 40 wide; half a pixel below the top it is about 6.2, well under the limit of 20 for
  // the whole row.
  EXPECT_EQ(rows[10].W, 40);
  EXPECT_LT(rows[0].W, 20);
}

}  // namespace
}  // namespace ardun::platform
