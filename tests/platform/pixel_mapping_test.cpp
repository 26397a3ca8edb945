// Logical and physical pixels on screens of different device-pixel ratios.
#include <gtest/gtest.h>

#include "moxie/platform/pixel_mapping.h"

namespace moxie::platform {
namespace {

TEST(PixelMapping, EachPointByTheScreenItLiesOn) {
  // A 1.5 screen on the left (2880 × 1620 physical), a 1.0 screen on its right; Qt keeps each
  // screen's top-left the same in both coordinate systems.
  const PixelMapping mapping({{QRect(0, 0, 1920, 1080), 1.5}, {QRect(2880, 0, 1280, 1024), 1.0}});
  const struct {
    QPointF logical;
    QPoint physical;
  } cases[] = {
      {{0, 0}, {0, 0}},
      {{100, 200}, {150, 300}},
      {{0.5, 1.5}, {1, 2}},      // 0.75 → 1, 2.25 → 2
      {{1 / 3.0, 1}, {1, 2}},    // 0.5 → 1: halves away from zero
      {{2900, 10}, {2900, 10}},  // the second screen: ratio 1 from its own corner
      {{3000.5, 20.5}, {3001, 21}},
      {{-5, -1 / 3.0}, {-8, -1}},  // on no screen: the nearest's ratio, -7.5 → -8, -0.5 → -1
      {{2500, 10}, {2500, 10}},    // in the gap between them: nearer the second
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mapping.toPhysical(c.logical), c.physical) << c.logical.x() << ", " << c.logical.y();
  }
  EXPECT_EQ(mapping.toLogical(QPoint(150, 300)), QPointF(100, 200));
  EXPECT_EQ(mapping.toLogical(QPoint(2900, 10)), QPointF(2900, 10));
  EXPECT_EQ(mapping.toPhysical(QRectF(10, 20, 360, 240.3)), QRect(15, 30, 540, 360));
  EXPECT_EQ(mapping.toPhysical(QRectF(2900, 0, 360, 360)), QRect(2900, 0, 360, 360));
  EXPECT_DOUBLE_EQ(mapping.ratioAt({3000, 0}), 1.0);
}

// Coordinates beyond int's range keep their sign instead of wrapping around.
TEST(PixelMapping, HugeCoordinatesKeepTheirSign) {
  const QPoint physical = PixelMapping({}).toPhysical(QPointF(3e9, -3e9));
  EXPECT_GT(physical.x(), 0);
  EXPECT_LT(physical.y(), 0);
}

TEST(PixelMapping, NoScreensOrNonsenseRatiosMapOneToOne) {
  EXPECT_EQ(PixelMapping({}).toPhysical(QPointF(10.5, -10.5)), QPoint(11, -11));
  const PixelMapping broken({{QRect(0, 0, 100, 100), 0.0}});
  EXPECT_EQ(broken.toPhysical(QPointF(40, 40)), QPoint(40, 40));
  EXPECT_EQ(broken.toLogical(QPoint(40, 40)), QPointF(40, 40));
}

}  // namespace
}  // namespace moxie::platform
