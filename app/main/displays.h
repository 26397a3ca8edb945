#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QRect>

#include "domain/walker.h"

namespace moxie::app {

// The displays as the window system lays them out now, in logical pixels. Throws when it cannot
// tell.
using DisplayQuery = std::function<std::vector<domain::Display>()>;

// The application's screens, their work areas being Qt's available geometry.
std::vector<domain::Display> qtDisplays();

// The work area of the display under `rect`, chosen as `domain::displayWorkArea` chooses it;
// none, logged, when the displays cannot be read.
std::optional<domain::Rect> displayWorkArea(const DisplayQuery& displays, const QRect& rect);

}  // namespace moxie::app
