// The pet window's pointer and motion: click-through, dragging and walking, with time, the pointer
// and the window in the test's hands.
#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "manual_time.h"
#include "moxie/platform/pixel_mapping.h"
#include "pet_window/click_through.h"
#include "pet_window/desktop_window_mover.h"
#include "pet_window/pet_dragger.h"
#include "pet_window/walk_driver.h"
#include "run.h"

namespace moxie::pet_window {
namespace {

using platform::Millis;
using platform::Promise;
using testing::LogCapture;
using testing::ManualTime;

struct FakeWindow final : platform::NativeWindow {
  std::optional<Cursor> pointer;
  std::vector<bool> switches;
  std::vector<QPointF> moves;
  bool refuse = false;

  std::optional<Cursor> cursor() override { return pointer; }
  void setClickThrough(bool on) override {
    if (refuse) throw std::runtime_error("no input shapes here");
    switches.push_back(on);
  }
  void moveTo(QPointF topLeft) override { moves.push_back(topLeft); }
  void setRect(QRectF) override {}
  void showAt(QPointF) override {}
  void setStaysOnTop(bool) override {}
  void pointAt(double x, double y) { pointer = Cursor{{x, y}, {360, 360}}; }
};

// A 360 × 360 pet window whose pet is opaque in the middle square (u and v in [0.25, 0.75)),
// unless the test answers the opaque test itself.
struct ClickRig {
  ManualTime time;
  platform::Scope scope{time};
  FakeWindow window;
  bool mirrored = false;
  bool active = true;
  int enters = 0, exits = 0;
  std::vector<std::pair<double, double>> asked;
  bool answerByHand = false;
  std::vector<Promise<bool>> answers;
  ClickThrough clickThrough{{
      .scheduler = scope,
      .window = [this] { return &window; },
      .opaqueAt = [this](double u, double v) -> QCoro::Task<bool> {
        asked.emplace_back(u, v);
        if (!answerByHand) co_return u >= 0.25 && u < 0.75 && v >= 0.25 && v < 0.75;
        answers.emplace_back(scope);
        co_return co_await answers.back().future();
      },
      .mirrored = [this] { return mirrored; },
      .active = [this] { return active; },
      .onEnter = [this] { ++enters; },
      .onExit = [this] { ++exits; },
  }};

  ClickRig() { clickThrough.start(); }
  void poll() { time.advance(ClickThrough::kPeriod); }
};

TEST(ClickThrough, FollowsThePetWithOneEnterAndOneExitPerVisit) {
  ClickRig rig;
  rig.window.pointAt(10, 10);  // the transparent corner
  rig.poll();
  EXPECT_EQ(rig.window.switches, std::vector<bool>{true});
  EXPECT_EQ(rig.enters, 0);

  rig.window.pointAt(180, 180);  // the body
  rig.poll();
  rig.window.pointAt(200, 150);  // still the body
  rig.poll();
  rig.poll();
  EXPECT_EQ(rig.window.switches, (std::vector<bool>{true, false}));
  EXPECT_EQ(rig.enters, 1);
  EXPECT_EQ(rig.exits, 0);

  rig.window.pointAt(-20, 180);  // off the window: the clip is not even asked
  const size_t asked = rig.asked.size();
  rig.poll();
  rig.poll();
  EXPECT_EQ(rig.asked.size(), asked);
  EXPECT_EQ(rig.window.switches, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(rig.exits, 1);

  // A window of no size, or no reading at all, is not over the pet and changes nothing.
  rig.window.pointer = platform::NativeWindow::Cursor{{0, 0}, {0, 0}};
  rig.poll();
  rig.window.pointer.reset();
  rig.poll();
  EXPECT_EQ(rig.asked.size(), asked);
  EXPECT_EQ(rig.window.switches.size(), 3u);
}

TEST(ClickThrough, AMirroredClipIsTestedAtTheOtherHalf) {
  ClickRig rig;
  rig.mirrored = true;
  rig.window.pointAt(90, 36);
  rig.poll();
  ASSERT_EQ(rig.asked.size(), 1u);
  EXPECT_DOUBLE_EQ(rig.asked[0].first, 0.75);
  EXPECT_DOUBLE_EQ(rig.asked[0].second, 0.1);
}

TEST(ClickThrough, OnePollAtATimeAndAHoldDiscardsTheReadingInFlight) {
  ClickRig rig;
  rig.window.pointAt(10, 10);
  rig.poll();
  ASSERT_EQ(rig.window.switches, std::vector<bool>{true});

  rig.answerByHand = true;
  rig.poll();
  rig.poll();
  rig.poll();
  EXPECT_EQ(rig.answers.size(), 1u);  // ticks meanwhile were skipped

  // The drag begins while the answer is on its way: the window catches the mouse at once and
  // the late answer ("not over the pet") switches nothing back.
  rig.clickThrough.hold();
  EXPECT_EQ(rig.window.switches, (std::vector<bool>{true, false}));
  rig.answers[0].resolve(false);
  rig.time.runPending();
  rig.poll();
  rig.poll();
  EXPECT_EQ(rig.window.switches, (std::vector<bool>{true, false}));
  EXPECT_EQ(rig.answers.size(), 1u);  // no polls while held

  rig.clickThrough.release();
  rig.clickThrough.release();  // one too many is harmless
  rig.poll();
  ASSERT_EQ(rig.answers.size(), 2u);
  rig.answers[1].resolve(false);
  rig.time.runPending();
  EXPECT_EQ(rig.window.switches, (std::vector<bool>{true, false, true}));
}

TEST(ClickThrough, HidingThePetCountsAsLeavingAndLeavesTheWindowAlone) {
  ClickRig rig;
  rig.window.pointAt(180, 180);
  rig.poll();
  ASSERT_EQ(rig.enters, 1);
  const auto switches = rig.window.switches;
  rig.active = false;
  rig.poll();
  rig.poll();
  EXPECT_EQ(rig.exits, 1);
  EXPECT_EQ(rig.window.switches, switches);
}

TEST(ClickThrough, StopCatchesTheMouseAgainAndCountsAsLeaving) {
  ClickRig rig;
  rig.window.pointAt(10, 10);
  rig.poll();
  rig.window.pointAt(180, 180);
  rig.poll();
  rig.window.pointAt(10, 10);
  rig.poll();
  rig.window.pointAt(180, 180);
  rig.poll();
  ASSERT_EQ(rig.enters, 2);
  rig.window.pointAt(10, 10);
  rig.answerByHand = true;
  rig.poll();
  rig.clickThrough.stop();
  EXPECT_EQ(rig.exits, 2);
  // The answer still on its way when polling stopped switches nothing.
  rig.answers[0].resolve(false);
  rig.time.advance(Millis(500));
  EXPECT_EQ(rig.window.switches.back(), false);
  EXPECT_EQ(rig.time.pendingCount(), 0u);
}

TEST(ClickThrough, FailuresAreLoggedOnceAndTheNextTickTriesAgain) {
  ClickRig rig;
  LogCapture logs;
  rig.window.refuse = true;
  rig.window.pointAt(10, 10);
  rig.poll();
  rig.answerByHand = true;
  rig.window.pointAt(180, 180);
  for (int i = 0; i < 2; ++i) {
    rig.poll();
    ASSERT_EQ(rig.answers.size(), size_t(i + 1));
    rig.answers.back().reject(std::make_exception_ptr(std::runtime_error("plugin gone")));
    rig.time.runPending();
  }
  EXPECT_EQ(logs.on("moxie.pet_window"),
            std::vector<std::string>{"click-through poll failed: no input shapes here"});
  EXPECT_EQ(rig.enters, 0);
}

// A switch the window system refused is not taken as done: the next tick asks for it again, and
// the state reported is the one the window has.
TEST(ClickThrough, ARefusedSwitchIsAskedForAgain) {
  ClickRig rig;
  rig.window.refuse = true;
  rig.window.pointAt(10, 10);  // the transparent corner
  rig.poll();
  EXPECT_FALSE(rig.clickThrough.isClickThrough());
  rig.window.refuse = false;
  rig.poll();
  EXPECT_EQ(rig.window.switches, std::vector<bool>{true});
  EXPECT_TRUE(rig.clickThrough.isClickThrough());
}

struct FakePointer final : platform::DragPointer {
  QPointF at;
  bool down = true;
  QPointF position() override { return at; }
  bool primaryDown() override { return down; }
};

struct FakeMover final : platform::WindowMover {
  QRect rect{100, 200, 360, 360};
  std::vector<QPointF> moves;
  QRect bounds() const override { return rect; }
  void moveTo(QPointF topLeft) override {
    moves.push_back(topLeft);
    rect.moveTopLeft(topLeft.toPoint());
  }
  void setBounds(QRectF bounds) override { rect = bounds.toRect(); }
};

struct DragRig {
  ManualTime time;
  platform::Scope scope{time};
  FakeMover mover;
  FakePointer pointer;
  PetDragger dragger{scope, mover, pointer};
};

TEST(PetDragger, TheGrabbedPointStaysUnderThePointer) {
  DragRig rig;
  rig.pointer.at = {130, 240};  // 30 right of and 40 below the corner
  const auto drag = rig.dragger.drag();
  const auto again = rig.dragger.drag();
  EXPECT_EQ(again.state(), drag.state());
  EXPECT_EQ(rig.time.pendingCount(), 1u);

  rig.time.advance(Millis(48));
  EXPECT_TRUE(rig.mover.moves.empty());  // a pointer held still moves nothing
  rig.pointer.at = {500, 300};
  rig.time.advance(Millis(48));
  EXPECT_EQ(rig.mover.moves, std::vector<QPointF>{QPointF(470, 260)});

  rig.pointer.down = false;
  rig.time.advance(PetDragger::kTick);
  EXPECT_TRUE(drag.isSettled());
  EXPECT_FALSE(rig.dragger.isDragging());
  EXPECT_EQ(rig.time.pendingCount(), 0u);
}

// The pointer moves and the button goes up between two polls (a quick flick): the window still ends
// with the grabbed point under the pointer where it was released.
TEST(PetDragger, TheMoveJustBeforeTheReleaseIsNotLost) {
  DragRig rig;
  rig.pointer.at = {130, 240};
  const auto drag = rig.dragger.drag();
  rig.pointer.at = {400, 300};
  rig.pointer.down = false;
  rig.time.advance(PetDragger::kTick);
  ASSERT_TRUE(drag.isSettled());
  ASSERT_FALSE(rig.mover.moves.empty());
  EXPECT_EQ(rig.mover.moves.back(), QPointF(370, 260));
}

TEST(PetDragger, ADragBegunAfterTheButtonWentUpEndsAtOnce) {
  DragRig rig;
  rig.pointer.down = false;
  const auto drag = rig.dragger.drag();
  EXPECT_TRUE(drag.isSettled());
  EXPECT_TRUE(rig.mover.moves.empty());
  EXPECT_EQ(rig.time.pendingCount(), 0u);
}

// A drag from a screen of ratio 1.5 onto the screen of ratio 1 on its right, seen in the window
// system's physical pixels: the window, grabbed 150 logical pixels right of its left edge, stays
// by the pointer, its left edge never right of it nor further left than the window is wide.
TEST(PetDragger, ADragAcrossScreensOfDifferentRatiosKeepsTheWindowByThePointer) {
  const platform::PixelMapping mapping(
      {{QRect(0, 0, 1920, 1080), 1.5}, {QRect(2880, 0, 1280, 1024), 1.0}});
  struct PhysicalPointer final : platform::DragPointer {
    const platform::PixelMapping& mapping;
    QPoint at;
    explicit PhysicalPointer(const platform::PixelMapping& m) : mapping(m) {}
    QPointF position() override { return mapping.toLogical(at); }
    bool primaryDown() override { return true; }
  };
  ManualTime time;
  platform::Scope scope{time};
  FakeMover mover;
  mover.rect = QRect(1600, 400, 360, 360);  // physical left 2400
  PhysicalPointer pointer(mapping);
  pointer.at = mapping.toPhysical(QPointF(1750, 500));
  PetDragger dragger(scope, mover, pointer);
  const auto drag = dragger.drag();
  for (int x = pointer.at.x() + 30; x <= 3300; x += 30) {
    pointer.at.setX(x);
    time.advance(PetDragger::kTick);
    const int left = mapping.toPhysical(mover.moves.back()).x();
    EXPECT_LE(left, x) << "pointer at " << x;
    EXPECT_GE(left, x - 540) << "pointer at " << x;
  }
}

// Scenario: a pet dragged off the left of the screen showed only its tail tip until the next
// start. However far the pointer goes, the window's centre stays in the work area under it.
TEST(PetDragger, ThePetStaysWithinReachHoweverFarThePointerGoes) {
  ManualTime time;
  platform::Scope scope{time};
  FakeMover mover;
  FakePointer pointer;
  const std::vector<domain::Display> displays{
      {.width = 1000, .height = 700, .visibleHeight = 672, .primary = true}};
  PetDragger dragger(scope, mover, pointer, [&] { return displays; });
  pointer.at = {130, 240};  // 30 right of and 40 below the corner of a 360 window at (100, 200)
  const auto drag = dragger.drag();
  const std::vector<std::pair<QPointF, QPointF>> cases = {
      {{-400, 240}, {-180, 200}},  // off the left: half the window stays
      {{1500, 240}, {820, 200}},   // off the right
      {{300, -500}, {270, -180}},  // above the top
      {{300, 699}, {270, 492}},    // over the panel below the work area
      {{500, 300}, {470, 260}},    // inside: the grabbed point under the pointer
  };
  for (const auto& [at, corner] : cases) {
    pointer.at = at;
    time.advance(PetDragger::kTick);
    EXPECT_EQ(mover.moves.back(), corner) << "pointer at " << at.x() << ", " << at.y();
  }
  pointer.down = false;
  time.advance(PetDragger::kTick);
  EXPECT_TRUE(drag.isSettled());
}

// A clock of its own, so that time can pass without the walk's timer ticking.
struct StepClock final : platform::Clock {
  int64_t now = 1'000'000;
  int64_t nowMs() const override { return now; }
};

struct WalkRig {
  ManualTime time;
  StepClock clock;
  platform::Scope scope{time};
  FakeMover mover;
  std::vector<domain::Display> displays{
      {.width = 1000, .height = 700, .visibleHeight = 672, .primary = true}};
  domain::Facing facing = domain::Facing::right;
  WalkDriver driver{{.scope = scope,
                     .clock = clock,
                     .mover = mover,
                     .displays = [this] { return displays; },
                     .petFacing = [this] { return facing; }}};

  void tick() {
    clock.now += WalkDriver::kTick.count();
    time.advance(WalkDriver::kTick);
  }
};

TEST(WalkDriver, FromTheRightEdgeLeftThenBackWithMirroredFollowing) {
  WalkRig rig;
  rig.mover.rect = QRect(640, 312, 360, 360);  // at the right edge, on the work area's bottom
  std::vector<bool> mirrored;
  rig.driver.mirrored().subscribe([&](bool value) { mirrored.push_back(value); });
  const auto walk = rig.driver.walk(Millis(9000));
  EXPECT_TRUE(rig.driver.mirrored().value());  // walking left, the clip faces right
  // 640 px to the left edge takes 7.1 s; the rest of the 9 s walks back right.
  double lowest = 640;
  while (!walk.isSettled()) {
    rig.tick();
    ASSERT_FALSE(rig.mover.moves.empty());
    lowest = std::min(lowest, rig.mover.moves.back().x());
    ASSERT_EQ(rig.mover.moves.back().y(), 312);
  }
  EXPECT_TRUE(testing::valueOf(walk));
  EXPECT_LT(lowest, 3);  // the turn falls between two ticks
  EXPECT_NEAR(rig.mover.moves.back().x(), 9000 * 0.09 - 640, 3);
  EXPECT_EQ(mirrored, (std::vector<bool>{true, false}));
  EXPECT_EQ(rig.time.pendingCount(), 0u);
}

TEST(WalkDriver, OnTheSecondOfTwoDisplaysItStaysOnThatDisplay) {
  WalkRig rig;
  rig.displays = {{.width = 1280, .height = 720, .visibleHeight = 692, .primary = true},
                  {.width = 800, .height = 600, .visibleLeft = 1280, .visibleTop = 0}};
  rig.mover.rect = QRect(1480, 240, 360, 360);
  const auto walk = rig.driver.walk(Millis(8500));
  while (!walk.isSettled()) rig.tick();
  const auto [lowest, highest] =
      std::minmax_element(rig.mover.moves.begin(), rig.mover.moves.end(),
                          [](QPointF a, QPointF b) { return a.x() < b.x(); });
  EXPECT_LT(lowest->x(), 1283);
  EXPECT_GE(lowest->x(), 1280);
  EXPECT_GT(highest->x(), 1717);
  EXPECT_LE(highest->x(), 1720);
}

TEST(WalkDriver, ALeftFacingClipIsMirroredWalkingRight) {
  WalkRig rig;
  rig.facing = domain::Facing::left;
  rig.mover.rect = QRect(0, 312, 360, 360);
  const auto walk = rig.driver.walk(Millis(1000));
  EXPECT_TRUE(rig.driver.mirrored().value());
  rig.driver.stop();
  EXPECT_FALSE(testing::valueOf(walk));
  EXPECT_FALSE(rig.driver.mirrored().value());
}

TEST(WalkDriver, AStallMovesAtMostATenthOfASecond) {
  WalkRig rig;
  rig.mover.rect = QRect(0, 312, 360, 360);
  const auto walk = rig.driver.walk(Millis(10000));
  rig.clock.now += 2000;
  rig.time.advance(WalkDriver::kTick);
  ASSERT_EQ(rig.mover.moves.size(), 1u);
  EXPECT_DOUBLE_EQ(rig.mover.moves[0].x(), 9);
  // The clock set back moves nothing.
  rig.clock.now -= 5000;
  rig.time.advance(WalkDriver::kTick);
  EXPECT_DOUBLE_EQ(rig.mover.moves.back().x(), 9);
}

// Scenario: a pet dropped above the ground hung in mid-air and later walked at that height. It
// falls back onto the work area's bottom, faster and faster; from below the bottom it climbs back.
TEST(WalkDriver, ADroppedPetSettlesOntoTheBottomOfTheWorkArea) {
  WalkRig rig;
  rig.mover.rect = QRect(300, 12, 360, 360);  // 300 above the ground (672 − 360)
  const auto fall = rig.driver.settle();
  std::vector<double> drops;
  for (double before = 12; !fall.isSettled(); before = rig.mover.moves.back().y()) {
    rig.tick();
    drops.push_back(rig.mover.moves.back().y() - before);
    ASSERT_EQ(rig.mover.moves.back().x(), 300);
    ASSERT_LT(drops.size(), 100u) << "still falling";
  }
  EXPECT_TRUE(testing::valueOf(fall));
  EXPECT_EQ(rig.mover.moves.back().y(), 312);
  EXPECT_LT(drops.size(), 20u);  // under two thirds of a second of ticks
  EXPECT_TRUE(std::is_sorted(drops.begin(), drops.end() - 1));
  EXPECT_EQ(rig.time.pendingCount(), 0u);

  rig.mover.rect = QRect(300, 400, 360, 360);  // dropped over the panel
  const auto climb = rig.driver.settle();
  while (!climb.isSettled()) rig.tick();
  EXPECT_EQ(rig.mover.moves.back().y(), 312);

  const auto resting = rig.driver.settle();  // already on the ground: nothing moves
  EXPECT_TRUE(testing::valueOf(resting));
  EXPECT_EQ(rig.time.pendingCount(), 0u);
}

// A walk that starts while the pet falls starts from the ground; a drag (stop) catches it in the
// air and leaves it there.
TEST(WalkDriver, AWalkDuringAFallStartsOnTheGroundAndAStopCatchesIt) {
  WalkRig rig;
  rig.mover.rect = QRect(300, 12, 360, 360);
  const auto fall = rig.driver.settle();
  rig.tick();
  const auto walk = rig.driver.walk(Millis(1000));
  EXPECT_FALSE(testing::valueOf(fall));
  rig.tick();
  EXPECT_EQ(rig.mover.moves.back().y(), 312);
  rig.driver.stop();

  rig.mover.rect = QRect(300, 12, 360, 360);
  const auto caught = rig.driver.settle();
  rig.tick();
  const double inTheAir = rig.mover.moves.back().y();
  rig.driver.stop();
  EXPECT_FALSE(testing::valueOf(caught));
  EXPECT_LT(inTheAir, 312);
  EXPECT_EQ(rig.time.pendingCount(), 0u);
}

TEST(WalkDriver, ANewWalkEndsTheRunningOneAndNoWorkAreaStartsNothing) {
  WalkRig rig;
  const auto first = rig.driver.walk(Millis(5000));
  const auto second = rig.driver.walk(Millis(5000));
  EXPECT_FALSE(testing::valueOf(first));
  EXPECT_FALSE(second.isSettled());
  EXPECT_EQ(rig.time.pendingCount(), 1u);

  LogCapture logs;
  rig.displays.clear();
  const auto third = rig.driver.walk(Millis(5000));
  EXPECT_FALSE(testing::valueOf(second));
  EXPECT_FALSE(testing::valueOf(third));
  EXPECT_EQ(rig.time.pendingCount(), 0u);
  EXPECT_EQ(logs.on("moxie.displays"),
            std::vector<std::string>{"work area unavailable: no displays"});
}

// The walk stays on the display the window is on, and a window with no room to walk in stays where
// it is: the first step lands inside [lowest, highest].
TEST(WalkDriver, TheFirstStepStaysOnTheWindowsDisplay) {
  // A 1920 × 1080 primary and a shorter 1280 × 720 display on its right with a 28 px panel.
  const domain::Display primary{
      .width = 1920, .height = 1080, .visibleHeight = 1052, .primary = true};
  const domain::Display right{.width = 1280,
                              .height = 720,
                              .visibleLeft = 1920,
                              .visibleTop = 0,
                              .visibleWidth = 1280,
                              .visibleHeight = 692};
  const struct {
    const char* what;
    std::vector<domain::Display> displays;
    QRect window;
    double lowest, highest;
  } cases[] = {
      {"centre over the right display's panel",
       {primary, right},
       {2400, 520, 360, 360},
       1920,
       2840},
      {"centre below the right display's bottom",
       {primary, right},
       {2400, 560, 360, 360},
       1920,
       2840},
      {"wider than its work area",
       {{.width = 300, .height = 700, .primary = true}},
       {0, 300, 360, 360},
       0,
       0},
  };
  for (const auto& c : cases) {
    WalkRig rig;
    rig.displays = c.displays;
    rig.mover.rect = c.window;
    const auto walk = rig.driver.walk(Millis(5000));
    rig.tick();
    ASSERT_FALSE(rig.mover.moves.empty()) << c.what;
    EXPECT_GE(rig.mover.moves[0].x(), c.lowest) << c.what;
    EXPECT_LE(rig.mover.moves[0].x(), c.highest) << c.what;
    rig.driver.stop();
  }
}

struct FakeWindows final : platform::NativeWindows {
  int finds = 0;
  bool present = false;
  std::unique_ptr<platform::NativeWindow> find(const QString&) override {
    ++finds;
    return present ? std::make_unique<FakeWindow>() : nullptr;
  }
};

TEST(DesktopWindowMover, LooksUntilFoundLogsTheMissOnceThenKeepsTheWindow) {
  FakeWindows windows;
  WindowLookup lookup(windows, QStringLiteral("moxie pet"));
  QWidget widget;
  DesktopWindowMover mover(lookup, widget);
  LogCapture logs;
  mover.moveTo({1, 2});
  mover.setBounds({1, 2, 3, 4});
  EXPECT_EQ(logs.on("moxie.pet_window"),
            std::vector<std::string>{"no window titled \"moxie pet\"; not moving"});
  windows.present = true;
  mover.moveTo({5, 6});
  mover.moveTo({7, 8});
  EXPECT_EQ(windows.finds, 3);
  EXPECT_EQ(static_cast<FakeWindow*>(lookup.get())->moves,
            (std::vector<QPointF>{QPointF(5, 6), QPointF(7, 8)}));
}

// The window system reports a move later than it is asked for: until it does, the rectangle asked
// for is the window's, so that a resize right after a move starts from where the window is going.
TEST(DesktopWindowMover, BoundsAreTheLastRequestUntilQtsGeometryMoves) {
  FakeWindows windows;
  windows.present = true;
  WindowLookup lookup(windows, QStringLiteral("moxie pet"));
  QWidget widget;
  widget.setGeometry(100, 100, 200, 200);
  DesktopWindowMover mover(lookup, widget);
  EXPECT_EQ(mover.bounds(), QRect(100, 100, 200, 200));
  mover.setBounds(QRectF(20, 0, 360, 360));
  EXPECT_EQ(mover.bounds(), QRect(20, 0, 360, 360));
  mover.moveTo({40, 10});
  EXPECT_EQ(mover.bounds(), QRect(40, 10, 360, 360));
  // Qt hears of a move (this one, or the user's): its geometry is the truth again.
  widget.setGeometry(500, 500, 200, 200);
  EXPECT_EQ(mover.bounds(), QRect(500, 500, 200, 200));
}

}  // namespace
}  // namespace moxie::pet_window
