/*
 * Computes where a pet's window moves and where it may stand, as plain geometry on rectangles.
 * startWalk or walkTo sets up a Walker, which is then advanced by repeated step calls until one
 * returns false; Settling::step works the same way for vertical movement. Other functions find
 * room beside an obstacle, pick the display a window belongs to by its centre, and store or
 * restore a place by that display's bounds. Results are returned as values, and moving the real
 * window is left to the caller.
 */
#include "domain/walker.h"

#include <algorithm>
#include <cmath>

namespace moxie::domain {

bool Walker::step(std::chrono::milliseconds elapsed) {
  if (done()) return false;
  // Limits the tick to the time left, so a late one cannot overshoot, and to zero below, so a
  // negative one adds no time.
  const auto used = std::max(std::chrono::milliseconds(0), std::min(elapsed, remaining));
  remaining -= used;
  // Without room the loop below would turn round forever, as no distance is used up. The time has
  // already been deducted, so such a walk still ends on schedule.
  if (maxX <= minX) return !done();
  double distance = std::chrono::duration<double>(used).count() * speed;
  // One tick may include several turns. With a range of 0 to 100, x at 90 facing right and 30 to
  // go, the first pass reaches 100 and turns with 20 left, and the second ends at 80.
  while (distance > 0) {
    const double room = facing == Facing::right ? maxX - x : x - minX;
    if (distance > room) {
      x = facing == Facing::right ? maxX : minX;
      // A walk that does not turn is over at the edge, even with time left.
      if (!turns) {
        remaining = std::chrono::milliseconds(0);
        break;
      }
      facing = facing == Facing::right ? Facing::left : Facing::right;
      // Room is negative when x lies outside the range; subtracting it would lengthen the walk.
      distance -= std::max(room, 0.0);
    } else {
      x += facing == Facing::right ? distance : -distance;
      distance = 0;
    }
  }
  return !done();
}

// The range limits the window's left edge, hence the width taken off the right side. The walk
// begins toward the roomier side, right on a tie: 200 wide at 500 in an area from 0 to 1000 has
// 500 to the left and 300 to the right, so it faces left.
Walker startWalk(const Rect& window, const Rect& workArea, std::chrono::milliseconds duration,
                 double speed) {
  Walker walker;
  walker.minX = workArea.left;
  walker.maxX = workArea.right - window.width();
  walker.speed = speed;
  walker.facing =
      window.left - walker.minX > walker.maxX - window.left ? Facing::left : Facing::right;
  // With no room to walk the window stays where it is rather than jumping to a clamp.
  walker.x = walker.maxX <= walker.minX  ? window.left
             : window.left < walker.minX ? walker.minX
             : window.left > walker.maxX ? walker.maxX
                                         : window.left;
  walker.remaining = duration;
  return walker;
}

// The range spans just the start and the destination, so the edge where step stops is the
// destination. Speed must be above zero, as it divides. For example, 100 units at 30 a second take
// 3333.3 ms, stored as 3334; the slight excess is cut off at the edge.
Walker walkTo(const Rect& window, double left, double speed) {
  Walker walker;
  walker.minX = std::min(window.left, left);
  walker.maxX = std::max(window.left, left);
  walker.speed = speed;
  walker.x = window.left;
  walker.facing = left < window.left ? Facing::left : Facing::right;
  walker.turns = false;
  // Rounded up: the walk ends by reaching the place, not by a last millisecond short of it.
  walker.remaining = std::chrono::milliseconds(
      static_cast<int64_t>(std::ceil((walker.maxX - walker.minX) / speed * 1000)));
  return walker;
}

namespace {

// Strict comparisons: rectangles that merely touch at top or bottom do not share a line.
bool sharesLine(const Rect& window, const Rect& obstacle) {
  return obstacle.top < window.bottom && window.top < obstacle.bottom;
}

}  // namespace

// Empty both when nothing is in the way and when neither side has room. Slack is the overlap
// allowed: a window at 150 to 250, an obstacle at 200 to 400 and slack 10 give candidates 110 and
// 390, and 110 wins as the shorter move. On a tie the left side, considered first, stays.
std::optional<double> clearOf(const Rect& window, const Rect& obstacle, const Rect& workArea,
                              double slack) {
  if (!sharesLine(window, obstacle) || obstacle.right - slack <= window.left ||
      window.right - slack <= obstacle.left)
    return std::nullopt;
  std::optional<double> best;
  const auto consider = [&](double left) {
    if (left < workArea.left || left + window.width() > workArea.right) return;
    if (!best || std::abs(left - window.left) < std::abs(*best - window.left)) best = left;
  };
  consider(obstacle.left - window.width() + slack);
  consider(obstacle.right - slack);
  return best;
}

// Centres decide the side, equal ones going left, and only the edge facing the obstacle is moved.
// A window at 0 to 100 with an obstacle from 300 and slack 10 gets a span ending at 310.
Rect walkableBeside(const Rect& window, const Rect& obstacle, const Rect& workArea, double slack) {
  if (!sharesLine(window, obstacle)) return workArea;
  Rect span = workArea;
  // A window over the obstacle already (it could not step aside, or was put there) walks from
  // where it stands rather than leaping to the stretch's edge, and never goes further in.
  if ((window.left + window.right) / 2 <= (obstacle.left + obstacle.right) / 2)
    span.right =
        std::clamp(std::max(obstacle.left + slack, window.right), workArea.left, workArea.right);
  else
    span.left =
        std::clamp(std::min(obstacle.right - slack, window.left), workArea.left, workArea.right);
  return span;
}

// Keeps the window's centre within the work area, so up to half may hang over an edge: 200 wide in
// 0 to 1000 allows left from -100 to 900. The inner max keeps clamp's upper bound from falling
// below its lower one, which would be undefined.
Rect keptInReach(const Rect& window, const Rect& workArea) {
  const double halfWidth = window.width() / 2;
  const double halfHeight = window.height() / 2;
  const double left = std::clamp(window.left, workArea.left - halfWidth,
                                 std::max(workArea.left, workArea.right) - halfWidth);
  const double top = std::clamp(window.top, workArea.top - halfHeight,
                                std::max(workArea.top, workArea.bottom) - halfHeight);
  return Rect::fromSize(left, top, window.width(), window.height());
}

// Falling accelerates while climbing runs at a constant rate; min and max stop both exactly at the
// target.
bool Settling::step(std::chrono::milliseconds elapsed) {
  const double seconds = std::max<double>(elapsed.count(), 0) / 1000;
  if (top < target) {
    // Half the change of speed before the move and half after: the same fall at any tick.
    speed += kGravity * seconds / 2;
    top = std::min(target, top + speed * seconds);
    speed += kGravity * seconds / 2;
  } else if (top > target) {
    top = std::max(target, top - kClimb * seconds);
  }
  return !done();
}

Rect Display::workArea() const {
  return Rect::fromSize(visibleLeft.value_or(0), visibleTop.value_or(0),
                        visibleWidth.value_or(width), visibleHeight.value_or(height));
}

// An unknown origin falls back to the visible area's, then to 0.
Rect Display::bounds() const {
  return Rect::fromSize(left.value_or(visibleLeft.value_or(0)),
                        top.value_or(visibleTop.value_or(0)), width, height);
}

std::optional<Rect> displayWorkArea(const Rect& rect, const std::vector<Display>& displays) {
  if (displays.empty()) return std::nullopt;
  const double x = (rect.left + rect.right) / 2, y = (rect.top + rect.bottom) / 2;
  // Right and bottom edges are excluded, so a centre on the border between two adjoining displays
  // belongs to only one of them.
  const auto contains = [x, y](const Rect& area) {
    return area.left <= x && x < area.right && area.top <= y && y < area.bottom;
  };
  for (const Display& display : displays)
    if (contains(display.workArea())) return display.workArea();
  // Over a display's panel: that display's. Off every display (hanging below a shorter one): the
  // nearest, the primary among equals, so that a walk never carries the pet to another display.
  const auto distance = [x, y](const Rect& area) {
    const double dx = std::max({area.left - x, 0.0, x - area.right});
    const double dy = std::max({area.top - y, 0.0, y - area.bottom});
    return std::hypot(dx, dy);
  };
  const auto primary = std::find_if(displays.begin(), displays.end(),
                                    [](const Display& display) { return display.primary; });
  const Display* nearest = primary != displays.end() ? &*primary : &displays.front();
  // A panel containing the centre returns at once; the nearest one counts only if the loop
  // finishes. The strict comparison keeps the primary, or else the earlier display, on equal
  // distance.
  for (const Display& display : displays) {
    if (contains(display.bounds())) return display.workArea();
    if (distance(display.bounds()) < distance(nearest->bounds())) nearest = &display;
  }
  return nearest->workArea();
}

// displayWorkArea returns only a rectangle, so its display is found again by comparison. The
// bounds are stored because placeBack recognises the display by them.
std::optional<PetPlace> placeOf(const Rect& window, const std::vector<Display>& displays) {
  const auto area = displayWorkArea(window, displays);
  if (!area) return std::nullopt;
  for (const Display& display : displays)
    if (display.workArea() == *area) return PetPlace{window.left, window.top, display.bounds()};
  return std::nullopt;
}

// Bounds must match exactly, so a display since moved or resized gives no place. Otherwise the
// square is pushed inside: left 950 with side 200 in 0 to 1000 becomes 800. One larger than the
// area is aligned to its left or top edge.
std::optional<Rect> placeBack(const PetPlace& place, double side,
                              const std::vector<Display>& displays) {
  for (const Display& display : displays) {
    if (!(display.bounds() == place.display)) continue;
    const Rect area = display.workArea();
    const double left = std::clamp(place.left, area.left, std::max(area.left, area.right - side));
    const double top = std::clamp(place.top, area.top, std::max(area.top, area.bottom - side));
    return Rect::fromSize(left, top, side, side);
  }
  return std::nullopt;
}

// The size excludes the frame, and so does the result. Width 400 with margins of 10 in an area
// from 0 to 1000 makes 420 outside, starting at 290, and returns 300 to 700. A window too large
// shrinks to the area, but not below its margins, so the inner size cannot turn negative.
std::optional<Rect> centredUnder(double x, double y, double width, double height,
                                 const FrameMargins& frame, const std::vector<Display>& displays) {
  const auto area = displayWorkArea(Rect{x, y, x, y}, displays);
  if (!area) return std::nullopt;
  const double outerWidth =
      std::min(width + frame.left + frame.right, std::max(area->width(), frame.left + frame.right));
  const double outerHeight = std::min(height + frame.top + frame.bottom,
                                      std::max(area->height(), frame.top + frame.bottom));
  const double left = area->left + std::round((area->width() - outerWidth) / 2);
  const double top = area->top + std::round((area->height() - outerHeight) / 2);
  return Rect{left + frame.left, top + frame.top, left + outerWidth - frame.right,
              top + outerHeight - frame.bottom};
}

}  // namespace moxie::domain
