// When the status panel shows and hides, with time and the pointer in the test's hands.
#include <gtest/gtest.h>

#include "manual_time.h"
#include "pet_window/hud_presenter.h"

namespace moxie::pet_window {
namespace {

using platform::Millis;

struct Rig {
  testing::ManualTime time;
  platform::Scope scope{time};
  int shows = 0, hides = 0;
  bool pointerInside = false;
  HudPresenter presenter{
      {.scope = scope,
       .show = [this] { ++shows; },
       .hide = [this] { ++hides; },
       .pointerInside = [this]() -> QCoro::Task<bool> { co_return pointerInside; }}};

  void wait(int ms) { time.advance(Millis(ms)); }
};

TEST(HudPresenter, ShowsOnlyOnceThePointerRestsOnThePet) {
  Rig rig;
  rig.presenter.petEnter();
  rig.wait(250);
  rig.presenter.petExit();
  rig.wait(1000);
  EXPECT_EQ(rig.shows, 0);

  rig.presenter.petEnter();
  rig.wait(299);
  EXPECT_EQ(rig.shows, 0);
  rig.wait(1);
  EXPECT_EQ(rig.shows, 1);
  EXPECT_TRUE(rig.presenter.isShown());
}

TEST(HudPresenter, StaysFromPetToPanelAndHidesOnceThePointerIsOutsideBoth) {
  Rig rig;
  rig.presenter.petEnter();
  rig.wait(300);
  // Off the pet, on its way to the panel: still inside the combined rectangle.
  rig.pointerInside = true;
  rig.presenter.petExit();
  rig.wait(600);
  rig.presenter.hudEnter();
  rig.wait(5000);
  EXPECT_EQ(rig.hides, 0);

  // Leaves the panel but lingers inside: the check re-arms until the pointer is out.
  rig.presenter.hudExit();
  rig.wait(1800);
  EXPECT_EQ(rig.hides, 0);
  rig.pointerInside = false;
  rig.wait(599);
  EXPECT_EQ(rig.hides, 0);
  rig.wait(1);
  EXPECT_EQ(rig.hides, 1);
  EXPECT_FALSE(rig.presenter.isShown());
  EXPECT_EQ(rig.shows, 1);
}

TEST(HudPresenter, ClosedOverThePetStaysAwayUntilThePointerComesBack) {
  Rig rig;
  rig.presenter.petEnter();
  rig.wait(300);
  rig.presenter.close();
  EXPECT_EQ(rig.hides, 1);   // at once
  rig.presenter.petEnter();  // the poll reports the pointer still on the pet
  rig.wait(2000);
  EXPECT_EQ(rig.shows, 1);
  rig.presenter.petExit();
  rig.presenter.petEnter();
  rig.wait(300);
  EXPECT_EQ(rig.shows, 2);
}

TEST(HudPresenter, BusyHidesAtOnceAndShowsNothingMeanwhile) {
  Rig rig;
  rig.presenter.petEnter();
  rig.wait(300);
  rig.presenter.setBusy(true);
  EXPECT_EQ(rig.hides, 1);
  rig.wait(2000);
  EXPECT_EQ(rig.shows, 1);
  rig.presenter.setBusy(false);
  rig.wait(300);
  EXPECT_EQ(rig.shows, 2);  // the pointer is still on the pet
}

TEST(HudPresenter, AnOvertakenHideCheckAndADisposedPresenterDoNothing) {
  Rig rig;
  rig.presenter.petEnter();
  rig.wait(300);
  rig.presenter.petExit();
  rig.wait(600);  // the check runs: outside, hidden
  EXPECT_EQ(rig.hides, 1);

  rig.presenter.petEnter();
  rig.wait(300);
  rig.presenter.petExit();
  rig.wait(500);
  rig.presenter.petEnter();  // back before the check: the armed hide is overtaken
  rig.wait(2000);
  EXPECT_EQ(rig.hides, 1);
  EXPECT_TRUE(rig.presenter.isShown());

  rig.presenter.dispose();
  rig.presenter.petExit();
  rig.wait(2000);
  EXPECT_EQ(rig.hides, 1);
  EXPECT_EQ(rig.time.pendingCount(), 0u);
}

}  // namespace
}  // namespace moxie::pet_window
