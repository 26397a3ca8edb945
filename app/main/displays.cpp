/*
 * Lists Qt's screens as domain displays and finds the work area for a rectangle among them. The
 * display query is called inside the try, so a query that throws and one that yields no area both
 * end as a log line and nullopt, and the caller supplies its own fallback.
 */
#include "main/displays.h"

#include <stdexcept>

#include <QGuiApplication>
#include <QScreen>

#include "services/log.h"

namespace moxie::app {

std::vector<domain::Display> qtDisplays() {
  std::vector<domain::Display> displays;
  const QScreen* primary = QGuiApplication::primaryScreen();
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect full = screen->geometry();
    const QRect visible = screen->availableGeometry();
    domain::Display display{.width = double(full.width()),
                            .height = double(full.height()),
                            .left = full.x(),
                            .top = full.y()};
    display.visibleLeft = visible.x();
    display.visibleTop = visible.y();
    display.visibleWidth = visible.width();
    display.visibleHeight = visible.height();
    display.primary = screen == primary;
    displays.push_back(display);
  }
  return displays;
}

std::optional<domain::Rect> displayWorkArea(const DisplayQuery& displays, const QRect& rect) {
  try {
    const auto area = domain::displayWorkArea(toRect(rect), displays());
    // Thrown only to reach the handler below, which logs this case as it does a failed query.
    if (!area) throw std::runtime_error("no displays");
    return area;
  } catch (const std::exception& error) {
    log::line(log::displays(), std::string("work area unavailable: ") + error.what());
    return std::nullopt;
  }
}

}  // namespace moxie::app
