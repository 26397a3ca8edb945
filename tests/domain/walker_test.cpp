// The walk along the work area and the work area of a window's display.
#include <gtest/gtest.h>

#include "domain/walker.h"

namespace moxie::domain {
namespace {

using std::chrono::milliseconds;

TEST(Walker, StartsTowardsTheRoomierSideAndTurnsAtTheEdges) {
  // A 100-wide window at the right edge of a 0..1000 work area: it walks left.
  Walker walker =
      startWalk(Rect::fromSize(900, 500, 100, 100), {0, 0, 1000, 700}, milliseconds(30000));
  EXPECT_EQ(walker.facing, Facing::left);
  EXPECT_EQ(walker.minX, 0);
  EXPECT_EQ(walker.maxX, 900);
  EXPECT_EQ(walker.x, 900);
  // 10 s at 90 px/s: exactly at the edge, still facing it; it turns when it walks on.
  EXPECT_TRUE(walker.step(milliseconds(10000)));
  EXPECT_DOUBLE_EQ(walker.x, 0);
  EXPECT_EQ(walker.facing, Facing::left);
  EXPECT_TRUE(walker.step(milliseconds(1000)));
  EXPECT_EQ(walker.facing, Facing::right);
  EXPECT_DOUBLE_EQ(walker.x, 90);
  // The rest of the time, and no more: 19 s, 1710 px: 810 to the right edge, 900 back to 0.
  EXPECT_FALSE(walker.step(milliseconds(60000)));
  EXPECT_DOUBLE_EQ(walker.x, 0);
  EXPECT_EQ(walker.facing, Facing::left);
  EXPECT_TRUE(walker.done());
  EXPECT_FALSE(walker.step(milliseconds(1000)));
  EXPECT_DOUBLE_EQ(walker.x, 0);
}

TEST(Walker, StartPositionsAndFacings) {
  const Rect area{100, 0, 1100, 800};
  const struct {
    double left;
    Facing facing;
    double x;
  } cases[] = {
      {50, Facing::right, 100},   // left of the work area: clamped, more room on the right
      {1200, Facing::left, 900},  // right of it
      {500, Facing::right, 500},  // room 400 on the left, 400 on the right: right
      {501, Facing::left, 501},  {100, Facing::right, 100},
  };
  for (const auto& c : cases) {
    const Walker walker = startWalk(Rect::fromSize(c.left, 0, 200, 200), area, milliseconds(1));
    EXPECT_EQ(walker.facing, c.facing) << c.left;
    EXPECT_EQ(walker.x, c.x) << c.left;
  }
}

TEST(Walker, NoRoomStaysPutButRunsItsTime) {
  Walker walker = startWalk(Rect::fromSize(10, 0, 500, 100), {0, 0, 400, 300}, milliseconds(3000));
  EXPECT_LE(walker.maxX, walker.minX);
  const double x = walker.x;
  EXPECT_TRUE(walker.step(milliseconds(2000)));
  EXPECT_EQ(walker.x, x);
  EXPECT_FALSE(walker.step(milliseconds(2000)));
  EXPECT_EQ(walker.x, x);
}

TEST(Walker, AHundredMillisecondsIsNinePixels) {
  // What a walk driver feeds after a 2 s stall: its step is capped at 100 ms.
  Walker walker = startWalk(Rect::fromSize(0, 0, 100, 100), {0, 0, 1000, 100}, milliseconds(5000));
  walker.step(milliseconds(100));
  EXPECT_DOUBLE_EQ(walker.x, 9);
}

TEST(Walker, AWalkToAPlaceStopsThere) {
  // 250 px to the left at 90 px/s: 2778 ms, then it stands at the place without turning.
  Walker walker = walkTo(Rect::fromSize(600, 700, 200, 200), 350);
  EXPECT_EQ(walker.facing, Facing::left);
  EXPECT_TRUE(walker.step(milliseconds(2000)));
  EXPECT_DOUBLE_EQ(walker.x, 420);
  EXPECT_FALSE(walker.step(milliseconds(100'000)));
  EXPECT_DOUBLE_EQ(walker.x, 350);
  EXPECT_EQ(walker.facing, Facing::left);
  EXPECT_TRUE(walkTo(Rect::fromSize(600, 700, 200, 200), 600).done());
}

TEST(Walker, ClearOfAWindowInUse) {
  // A 1920-wide work area; the pet's 300-wide window stands on the bottom line.
  const Rect area{0, 0, 1920, 1040};
  const Rect library = Rect::fromSize(360, 140, 1200, 800);
  const struct {
    double left, top;
    Rect obstacle;
    std::optional<double> clear;
  } cases[] = {
      {1400, 740, library, 1560},                         // nearer the right side: just right of it
      {400, 740, library, 60},                            // nearer the left side
      {1600, 740, library, {}},                           // beside it already
      {1400, 100, Rect::fromSize(360, 0, 1200, 90), {}},  // the window is below it
      {900, 740, Rect::fromSize(100, 140, 1700, 800), {}},  // no room on either side
      // No room on the nearer side: the other one.
      {1500, 740, Rect::fromSize(200, 140, 1600, 800), std::nullopt},
      {1300, 740, Rect::fromSize(400, 140, 1400, 800), 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clearOf(Rect::fromSize(c.left, c.top, 300, 300), c.obstacle, area), c.clear)
        << c.left << " " << c.obstacle.left;
  // The empty sides of the pet's square may lie over the obstacle: a library one pixel wider
  // than the room beside it leaves the pet room all the same.
  const Rect wide = Rect::fromSize(359, 134, 1202, 785);
  EXPECT_EQ(clearOf(Rect::fromSize(1368, 692, 360, 360), wide, area), std::nullopt);
  EXPECT_EQ(clearOf(Rect::fromSize(1368, 692, 360, 360), wide, area, 40), 1521);
  EXPECT_EQ(clearOf(Rect::fromSize(1530, 692, 360, 360), wide, area, 40), std::nullopt);
}

TEST(Walker, WalksKeepToTheirSideOfAWindowInUse) {
  const Rect area{0, 0, 1920, 1040};
  const Rect library = Rect::fromSize(360, 140, 1200, 800);
  EXPECT_EQ(walkableBeside(Rect::fromSize(1600, 740, 300, 300), library, area),
            (Rect{1560, 0, 1920, 1040}));
  EXPECT_EQ(walkableBeside(Rect::fromSize(20, 740, 300, 300), library, area),
            (Rect{0, 0, 360, 1040}));
  EXPECT_EQ(walkableBeside(Rect::fromSize(1600, 740, 300, 300), library, area, 30),
            (Rect{1530, 0, 1920, 1040}));
  EXPECT_EQ(
      walkableBeside(Rect::fromSize(20, 740, 300, 300), Rect::fromSize(0, 0, 1920, 500), area),
      area);
  // A walk there with a window wider than the stretch stays where it is.
  const Walker walker = startWalk(
      Rect::fromSize(1600, 740, 400, 300),
      walkableBeside(Rect::fromSize(1600, 740, 400, 300), library, area), milliseconds(5000));
  EXPECT_LE(walker.maxX, walker.minX);
  EXPECT_EQ(walker.x, 1600);
  // A pet still over the library (it was busy or held when the library came, or the user put it
  // there) leapt out to the edge of its stretch at the walk's first step; it walks from where it
  // stands, never further in.
  for (const double left : {1300.0, 400.0}) {
    const Rect window = Rect::fromSize(left, 740, 300, 300);
    const Walker over =
        startWalk(window, walkableBeside(window, library, area), milliseconds(5000));
    EXPECT_EQ(over.x, left);
    EXPECT_EQ(left < 960 ? over.maxX : over.minX, left);
  }
}

TEST(DisplayWorkArea, TheDisplayUnderTheCentreElseThePrimary) {
  const Display left{.width = 1920,
                     .height = 1080,
                     .visibleLeft = 0,
                     .visibleTop = 0,
                     .visibleWidth = 1920,
                     .visibleHeight = 1052,
                     .primary = true};
  const Display right{.width = 1280,
                      .height = 1024,
                      .visibleLeft = 1920,
                      .visibleTop = 0,
                      .visibleWidth = 1280,
                      .visibleHeight = 1024};
  const std::vector<Display> displays{left, right};
  EXPECT_EQ(displayWorkArea(Rect::fromSize(2000, 600, 300, 300), displays),
            (Rect{1920, 0, 3200, 1024}));
  EXPECT_EQ(displayWorkArea(Rect::fromSize(100, 100, 300, 300), displays),
            (Rect{0, 0, 1920, 1052}));
  // The centre on the tray panel (below the primary work area, above nothing else): primary.
  EXPECT_EQ(displayWorkArea(Rect::fromSize(500, 1000, 200, 110), displays),
            (Rect{0, 0, 1920, 1052}));
  // The right edge is not inside: 1920 belongs to the second display.
  EXPECT_EQ(displayWorkArea(Rect::fromSize(1820, 0, 200, 200), displays),
            (Rect{1920, 0, 3200, 1024}));
  // Unknown visible parts: the whole display at the origin.
  EXPECT_EQ((Display{.width = 800, .height = 600}.workArea()), (Rect{0, 0, 800, 600}));
  EXPECT_EQ(displayWorkArea(Rect::fromSize(0, 0, 1, 1), {}), std::nullopt);
  // None marked primary: the first.
  EXPECT_EQ(displayWorkArea(Rect::fromSize(-900, 0, 10, 10), {right}), (Rect{1920, 0, 3200, 1024}));
}

}  // namespace
}  // namespace moxie::domain

namespace moxie::domain {
namespace {

// A display whose position and work area are both known.
Display displayAt(const Rect& whole, const Rect& visible, bool primary = false) {
  return {.width = whole.width(),
          .height = whole.height(),
          .left = whole.left,
          .top = whole.top,
          .visibleLeft = visible.left,
          .visibleTop = visible.top,
          .visibleWidth = visible.width(),
          .visibleHeight = visible.height(),
          .primary = primary};
}

TEST(PetPlace, BackOnTheSameDisplayInsideItsWorkAreaElseNowhere) {
  const Display left = displayAt({0, 0, 1920, 1080}, {0, 0, 1920, 1052}, true);
  const Display right = displayAt({1920, 0, 3200, 1024}, {1920, 0, 3200, 1024});
  const std::vector<Display> both{left, right};
  const auto place = placeOf(Rect::fromSize(2500, 300, 360, 360), both);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->display, (Rect{1920, 0, 3200, 1024}));
  struct Case {
    const char* what;
    PetPlace saved;
    std::vector<Display> displays;
    std::optional<Rect> back;
  };
  const Case cases[] = {
      {"where it stood", *place, both, Rect::fromSize(2500, 300, 360, 360)},
      {"that display gone", *place, {left}, std::nullopt},
      {"kept inside the work area, above the panel", PetPlace{1700, 900, Rect{0, 0, 1920, 1080}},
       both, Rect::fromSize(1560, 692, 360, 360)},
      {"off every edge", PetPlace{-5000, -5000, Rect{0, 0, 1920, 1080}}, both,
       Rect::fromSize(0, 0, 360, 360)},
      {"a display of another size is another display", PetPlace{10, 10, Rect{0, 0, 1280, 720}},
       both, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(placeBack(c.saved, 360, c.displays), c.back);
  }
  EXPECT_EQ(placeOf(Rect::fromSize(0, 0, 10, 10), {}), std::nullopt);
}

TEST(CentredUnder, TheDisplayUnderThePointerWithTheFrameInsideItsWorkArea) {
  const Display laptop = displayAt({0, 0, 1280, 800}, {0, 0, 1280, 772}, true);
  const Display monitor = displayAt({1280, 0, 3200, 1080}, {1280, 28, 3200, 1080});
  const std::vector<Display> both{laptop, monitor};
  const FrameMargins titled{.left = 1, .top = 20, .right = 1, .bottom = 5};
  struct Case {
    const char* what;
    double x, y;
    FrameMargins frame;
    std::optional<Rect> client;
  };
  const Case cases[] = {
      {"taller than the work area with its frame: shrunk, title bar on screen", 600, 400, titled,
       Rect{40, 20, 1240, 767}},
      {"no frame: only centred", 600, 400, {}, Rect{40, 6, 1240, 766}},
      {"the pointer on the second display, below its top panel", 2000, 500, titled,
       Rect{1640, 182, 2840, 942}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(centredUnder(c.x, c.y, 1200, 760, c.frame, both), c.client);
  }
  EXPECT_EQ(centredUnder(0, 0, 1200, 760, titled, {}), std::nullopt);
}

}  // namespace
}  // namespace moxie::domain
