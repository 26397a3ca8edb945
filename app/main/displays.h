#pragma once

#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include <QRect>

#include "domain/walker.h"

namespace moxie::app {

// Between Qt's rectangles and the domain's, in logical pixels; halves round away from zero.
inline domain::Rect toRect(const QRect& rect) {
  return domain::Rect::fromSize(rect.x(), rect.y(), rect.width(), rect.height());
}
inline QRect toQRect(const domain::Rect& rect) {
  return QRect(static_cast<int>(std::lround(rect.left)), static_cast<int>(std::lround(rect.top)),
               static_cast<int>(std::lround(rect.width())),
               static_cast<int>(std::lround(rect.height())));
}

// The displays as the window system lays them out now, in logical pixels. Throws when it cannot
// tell.
using DisplayQuery = std::function<std::vector<domain::Display>()>;

// The application's screens, their work areas being Qt's available geometry.
std::vector<domain::Display> qtDisplays();

// The work area of the display under `rect`, chosen as `domain::displayWorkArea` chooses it;
// none, logged, when the displays cannot be read.
std::optional<domain::Rect> displayWorkArea(const DisplayQuery& displays, const QRect& rect);

}  // namespace moxie::app
