/*
 * Converts points and rectangles between logical coordinates and physical pixels where screens may
 * scale differently. A screen's top-left corner is the same in both systems; only the offset from
 * it is multiplied or divided by the screen's ratio. A conversion therefore first picks a screen,
 * the one containing the point or else the nearest, and then scales about its corner. The screens
 * are read when a mapping is built, so a change of screens needs a new one.
 */
#include "moxie/platform/pixel_mapping.h"

#include <QGuiApplication>
#include <QScreen>

namespace moxie::platform {

namespace {

const ScreenScale kPlain{};

}  // namespace

PixelMapping::PixelMapping(std::vector<ScreenScale> screens) : m_screens(std::move(screens)) {
  // Zero, negative, NaN and infinite ratios become 1, so toLogical() never divides by zero.
  for (ScreenScale& screen : m_screens)
    if (!(screen.ratio > 0) || !std::isfinite(screen.ratio)) screen.ratio = 1;
}

PixelMapping PixelMapping::ofApplication() {
  std::vector<ScreenScale> screens;
  const QScreen* primary = QGuiApplication::primaryScreen();
  // The order counts: lookups take the first match and, between equally near screens, keep the
  // earlier one, here the primary.
  if (primary) screens.push_back({primary->geometry(), primary->devicePixelRatio()});
  for (const QScreen* screen : QGuiApplication::screens())
    if (screen != primary) screens.push_back({screen->geometry(), screen->devicePixelRatio()});
  return PixelMapping(std::move(screens));
}

namespace {

// How far `point` lies outside `area` (0 inside).
double distance(const QRectF& area, QPointF point) {
  const double dx = std::max({area.left() - point.x(), 0.0, point.x() - area.right()});
  const double dy = std::max({area.top() - point.y(), 0.0, point.y() - area.bottom()});
  return std::hypot(dx, dy);
}

}  // namespace

const ScreenScale& PixelMapping::screenAt(QPointF logical) const {
  for (const ScreenScale& screen : m_screens)
    if (QRectF(screen.logical).contains(logical)) return screen;
  const ScreenScale* nearest = m_screens.empty() ? &kPlain : &m_screens.front();
  for (const ScreenScale& screen : m_screens)
    if (distance(QRectF(screen.logical), logical) < distance(QRectF(nearest->logical), logical))
      nearest = &screen;
  return *nearest;
}

const ScreenScale& PixelMapping::screenAtPhysical(QPoint physical) const {
  // A 1280x720 screen at ratio 1.5 covers 1920x1080 pixels from the same corner.
  const auto native = [](const ScreenScale& screen) {
    return QRectF(screen.logical.topLeft(), QSizeF(screen.logical.size()) * screen.ratio);
  };
  for (const ScreenScale& screen : m_screens)
    if (native(screen).contains(physical)) return screen;
  const ScreenScale* nearest = m_screens.empty() ? &kPlain : &m_screens.front();
  for (const ScreenScale& screen : m_screens)
    if (distance(native(screen), physical) < distance(native(*nearest), physical))
      nearest = &screen;
  return *nearest;
}

QPoint PixelMapping::toPhysical(QPointF logical) const {
  const ScreenScale& screen = screenAt(logical);
  const QPointF origin = screen.logical.topLeft();
  // With a corner at (1920, 0) and ratio 2, (2020, 50) becomes (2120, 100).
  return {roundAway(origin.x() + (logical.x() - origin.x()) * screen.ratio),
          roundAway(origin.y() + (logical.y() - origin.y()) * screen.ratio)};
}

QRect PixelMapping::toPhysical(QRectF logical) const {
  // The ratio at the top-left corner sizes the whole rectangle, even where it reaches onto another
  // screen.
  const double ratio = screenAt(logical.topLeft()).ratio;
  return {toPhysical(logical.topLeft()),
          QSize(roundAway(logical.width() * ratio), roundAway(logical.height() * ratio))};
}

QPointF PixelMapping::toLogical(QPoint physical) const {
  const ScreenScale& screen = screenAtPhysical(physical);
  const QPointF origin = screen.logical.topLeft();
  return origin + (QPointF(physical) - origin) / screen.ratio;
}

}  // namespace moxie::platform
