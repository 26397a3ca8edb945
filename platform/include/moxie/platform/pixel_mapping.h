#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QRectF>

namespace moxie::platform {

// Rounds to the nearest integer, halves away from zero; beyond int's range it stops at the end of
// the range, and what is not a number is 0.
inline int roundAway(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lowest = std::numeric_limits<int>::min(),
                   highest = std::numeric_limits<int>::max();
  return static_cast<int>(std::round(std::clamp(value, lowest, highest)));
}

// One screen as Qt lays it out: its logical geometry and device-pixel ratio. Qt keeps every
// screen's top-left corner the same in logical and physical pixels and scales the rest.
struct ScreenScale {
  QRect logical;
  double ratio = 1;
};

// Converts between the app's logical pixels and the window system's physical ones, each point by
// the screen it lies on, or the nearest screen when it lies on none (between screens of different
// ratios logical space has gaps).
class PixelMapping {
 public:
  explicit PixelMapping(std::vector<ScreenScale> screens);
  // The screens of the running application.
  static PixelMapping ofApplication();

  QPoint toPhysical(QPointF logical) const;
  // The top-left corner by the screen under it; the size by that screen's ratio.
  QRect toPhysical(QRectF logical) const;
  QPointF toLogical(QPoint physical) const;
  double ratioAt(QPointF logical) const { return screenAt(logical).ratio; }

 private:
  const ScreenScale& screenAt(QPointF logical) const;
  const ScreenScale& screenAtPhysical(QPoint physical) const;

  std::vector<ScreenScale> m_screens;
};

}  // namespace moxie::platform
