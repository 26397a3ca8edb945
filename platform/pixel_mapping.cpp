#include "moxie/platform/pixel_mapping.h"

#include <QGuiApplication>
#include <QScreen>

namespace moxie::platform {

namespace {

const ScreenScale kPlain{};

}  // namespace

PixelMapping::PixelMapping(std::vector<ScreenScale> screens) : m_screens(std::move(screens)) {
  for (ScreenScale& screen : m_screens)
    if (!(screen.ratio > 0) || !std::isfinite(screen.ratio)) screen.ratio = 1;
}

PixelMapping PixelMapping::ofApplication() {
  std::vector<ScreenScale> screens;
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (primary) screens.push_back({primary->geometry(), primary->devicePixelRatio()});
  for (const QScreen* screen : QGuiApplication::screens())
    if (screen != primary) screens.push_back({screen->geometry(), screen->devicePixelRatio()});
  return PixelMapping(std::move(screens));
}

const ScreenScale& PixelMapping::screenAt(QPointF logical) const {
  for (const ScreenScale& screen : m_screens)
    if (QRectF(screen.logical).contains(logical)) return screen;
  return m_screens.empty() ? kPlain : m_screens.front();
}

const ScreenScale& PixelMapping::screenAtPhysical(QPoint physical) const {
  for (const ScreenScale& screen : m_screens) {
    const QRectF native(screen.logical.topLeft(), QSizeF(screen.logical.size()) * screen.ratio);
    if (native.contains(physical)) return screen;
  }
  return m_screens.empty() ? kPlain : m_screens.front();
}

QPoint PixelMapping::toPhysical(QPointF logical) const {
  const ScreenScale& screen = screenAt(logical);
  const QPointF origin = screen.logical.topLeft();
  return {roundAway(origin.x() + (logical.x() - origin.x()) * screen.ratio),
          roundAway(origin.y() + (logical.y() - origin.y()) * screen.ratio)};
}

QRect PixelMapping::toPhysical(QRectF logical) const {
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
