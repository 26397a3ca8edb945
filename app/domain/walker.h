#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "domain/library.h"
#include "domain/pet.h"

namespace moxie::domain {

// The pet's walk along the work area: the window's left edge moves between `minX` and `maxX` at
// `speed` logical pixels per second, turning at each edge, until the walking time is used up.
struct Walker {
  double minX = 0;
  double maxX = 0;
  double speed = 90;
  double x = 0;
  Facing facing = Facing::right;
  std::chrono::milliseconds remaining{0};
  // A walk to a place ends at the edge it heads for instead of turning there.
  bool turns = true;

  bool done() const { return remaining <= std::chrono::milliseconds(0); }
  // Advances by `elapsed` (at most the time remaining); true while time remains.
  bool step(std::chrono::milliseconds elapsed);
};

// Where a walk of a window with these bounds starts inside `workArea`: more room on the left walks
// left, else right; the left edge clamped into the walkable span.
Walker startWalk(const Rect& window, const Rect& workArea, std::chrono::milliseconds duration,
                 double speed = 90);

// A walk of the window from where it stands to the left edge `left`, on the same line.
Walker walkTo(const Rect& window, double left, double speed = 90);

// The share of the pet window's width on each side that its pet leaves empty, about: so much of
// the window may lie over another one without the pet covering any of it.
inline constexpr double kEmptySide = 0.12;

// Where the window may stand on its line of `workArea` to be clear of `obstacle` (another window
// the user is working in), its sides reaching at most `slack` into it: the nearest left edge that
// keeps it beside the obstacle; none when it is clear already or no place on the line is.
std::optional<double> clearOf(const Rect& window, const Rect& obstacle, const Rect& workArea,
                              double slack = 0);

// The part of `workArea` a walk may use while `obstacle` is to stay clear, the window's sides
// reaching at most `slack` into it: the stretch on the window's side of it (all of it when the
// obstacle is not on the window's line), reaching as far as the window stands when it is over the
// obstacle already.
Rect walkableBeside(const Rect& window, const Rect& obstacle, const Rect& workArea,
                    double slack = 0);

// Where a window dragged to `window` may stand in `workArea`: its centre kept inside, so that half
// of the pet at least stays on screen to be grabbed again.
Rect keptInReach(const Rect& window, const Rect& workArea);

// A dropped pet coming to rest with its window's bottom on the work area's bottom: from above it
// falls under gravity, from below (over a panel) it climbs back at a steady pace.
struct Settling {
  static constexpr double kGravity = 3000;  // logical pixels per second squared
  static constexpr double kClimb = 600;     // logical pixels per second

  double top = 0;
  double target = 0;
  double speed = 0;

  bool done() const { return top == target; }
  // Advances by `elapsed`; true while the pet still moves.
  bool step(std::chrono::milliseconds elapsed);
};

// A display as the display query reports it, in logical pixels. The work area is the visible
// rectangle, at the origin and of the full size where those are unknown.
struct Display {
  double width = 0;
  double height = 0;
  // Where the whole display lies; the visible position (or the origin) where unknown.
  std::optional<double> left, top;
  std::optional<double> visibleLeft, visibleTop;
  std::optional<double> visibleWidth, visibleHeight;
  bool primary = false;

  Rect workArea() const;
  Rect bounds() const;
};

// The work area of the display whose work area contains the centre of `rect` (left and top
// inclusive), else of the display the centre lies on (over its panel), else of the display nearest
// the centre, the primary (the first one when none is marked) among equals; none without displays.
std::optional<Rect> displayWorkArea(const Rect& rect, const std::vector<Display>& displays);

// Where the pet last stood: its window's top-left corner and the whole display it stood on.
struct PetPlace {
  double left = 0;
  double top = 0;
  Rect display;
  friend bool operator==(const PetPlace&, const PetPlace&) = default;
};

// The place of a window that stands in `window`: the display under it, as displayWorkArea picks.
std::optional<PetPlace> placeOf(const Rect& window, const std::vector<Display>& displays);
// A window of `side` back at `place`, kept inside its display's work area; none when that display
// (the same whole rectangle) is no longer connected.
std::optional<Rect> placeBack(const PetPlace& place, double side,
                              const std::vector<Display>& displays);

// The frame a window manager draws around a window's client area.
struct FrameMargins {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

// The client rectangle of a window that asks for width × height, centred with its frame on the work
// area of the display under the point (x, y) and shrunk where the frame would not fit in it; none
// without displays.
std::optional<Rect> centredUnder(double x, double y, double width, double height,
                                 const FrameMargins& frame, const std::vector<Display>& displays);

}  // namespace moxie::domain
