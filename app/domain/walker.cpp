#include "domain/walker.h"

#include <algorithm>

namespace moxie::domain {

bool Walker::step(std::chrono::milliseconds elapsed) {
  if (done()) return false;
  const auto used = std::max(std::chrono::milliseconds(0), std::min(elapsed, remaining));
  remaining -= used;
  if (maxX <= minX) return !done();
  double distance = std::chrono::duration<double>(used).count() * speed;
  while (distance > 0) {
    const double room = facing == Facing::right ? maxX - x : x - minX;
    if (distance > room) {
      x = facing == Facing::right ? maxX : minX;
      facing = facing == Facing::right ? Facing::left : Facing::right;
      distance -= std::max(room, 0.0);
    } else {
      x += facing == Facing::right ? distance : -distance;
      distance = 0;
    }
  }
  return !done();
}

Walker startWalk(const Rect& window, const Rect& workArea, std::chrono::milliseconds duration,
                 double speed) {
  Walker walker;
  walker.minX = workArea.left;
  walker.maxX = workArea.right - window.width();
  walker.speed = speed;
  walker.facing =
      window.left - walker.minX > walker.maxX - window.left ? Facing::left : Facing::right;
  walker.x = window.left < walker.minX   ? walker.minX
             : window.left > walker.maxX ? walker.maxX
                                         : window.left;
  walker.remaining = duration;
  return walker;
}

Rect Display::workArea() const {
  return Rect::fromSize(visibleLeft.value_or(0), visibleTop.value_or(0),
                        visibleWidth.value_or(width), visibleHeight.value_or(height));
}

std::optional<Rect> displayWorkArea(const Rect& rect, const std::vector<Display>& displays) {
  if (displays.empty()) return std::nullopt;
  const double x = (rect.left + rect.right) / 2, y = (rect.top + rect.bottom) / 2;
  for (const Display& display : displays) {
    const Rect area = display.workArea();
    if (area.left <= x && x < area.right && area.top <= y && y < area.bottom) return area;
  }
  const auto primary = std::find_if(displays.begin(), displays.end(),
                                    [](const Display& display) { return display.primary; });
  return (primary != displays.end() ? *primary : displays.front()).workArea();
}

}  // namespace moxie::domain
