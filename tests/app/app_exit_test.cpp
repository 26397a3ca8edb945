// The orderly quit and the close policy, with time and the steps in the test's hands.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "manual_time.h"
#include "moxie/platform/future.h"
#include "pet_window/app_exit.h"
#include "run.h"

namespace moxie::pet_window {
namespace {

using platform::Millis;
using platform::Promise;
using Strings = std::vector<std::string>;

// Holds one quit under test and what its steps leave behind. `scope` is built on `time`, so `time`
// must be declared first.
struct Exit {
  testing::ManualTime time;
  platform::Scope scope{time};
  Strings seen;
  std::vector<Promise<void>> gates;
  int destroyed = 0;

  // A step that records its start and ends when the test opens its gate.
  AppExit::Step gated(std::string name) {
    // The captures live in the closure, not in the coroutine's frame, so the step must outlive its
    // run.
    return [this, name]() -> QCoro::Task<> {
      seen.push_back(name + " started");
      Promise<void> gate(scope);
      // Gates are numbered in the order the gated steps start, not the order they are passed in.
      gates.push_back(gate);
      co_await gate.future();
      seen.push_back(name + " done");
    };
  }
  AppExit::Step failing(std::string name) {
    return [this, name]() -> QCoro::Task<> {
      seen.push_back(name + " started");
      throw std::runtime_error(name + " broke");
      // Never reached, but it makes the lambda a coroutine: the exception then comes out of the
      // awaited task, not out of the call that creates it.
      co_return;
    };
  }
  std::unique_ptr<AppExit> exit;
  void make(std::vector<AppExit::Step> hide, std::vector<AppExit::Step> teardown) {
    exit = std::make_unique<AppExit>(AppExit::Inputs{.scope = scope,
                                                     .hideSteps = std::move(hide),
                                                     .teardownSteps = std::move(teardown),
                                                     .destroy = [this] { ++destroyed; }});
  }
  void open(size_t i) {
    gates.at(i).resolve();
    // Resolving alone is not enough for the test: the waiting step is resumed by running what is
    // pending.
    time.runPending();
  }
  // Closes the scope while the members that the steps refer to still exist.
  ~Exit() { scope.close(); }
};

TEST(AppExit, HideStepsTogetherThenTeardownStepsTogetherThenDestroy) {
  Exit e;
  testing::LogCapture logs;
  e.make({e.gated("companion"), e.gated("window")}, {e.failing("player"), e.gated("tray")});
  testing::start(e.scope, e.exit->quit());
  e.time.runPending();
  EXPECT_EQ(e.seen, (Strings{"companion started", "window started"}));
  // Gate 1 is the window's. The companion still holds gate 0, so no teardown step may have started
  // yet.
  e.open(1);
  EXPECT_EQ(e.seen.back(), "window done");
  e.open(0);
  // A failing step is logged; the others go on.
  EXPECT_EQ(e.seen, (Strings{"companion started", "window started", "window done", "companion done",
                             "player started", "tray started"}));
  EXPECT_EQ(logs.on("moxie.pet_window"), Strings{"quit step failed: player broke"});
  EXPECT_EQ(e.destroyed, 0);
  // The failing player took no gate, so the tray's is number 2, after the companion's 0 and the
  // window's 1.
  e.open(2);
  EXPECT_EQ(e.destroyed, 1);

  // Asked again: nothing more.
  testing::start(e.scope, e.exit->quit());
  // Well past the two-second limit, so a timer left over from the first quit would show as a
  // second destroy.
  e.time.advance(Millis(5000));
  EXPECT_EQ(e.destroyed, 1);
}

TEST(AppExit, AStepThatNeverEndsIsAbandonedAfterTwoSeconds) {
  Exit e;
  testing::LogCapture logs;
  e.make({e.gated("companion")}, {e.gated("tray")});
  testing::start(e.scope, e.exit->quit());
  testing::start(e.scope, e.exit->quit());  // asked twice at once: one quit
  // No gate is opened, so only time can end this quit: nothing at 1999 ms, destroyed at 2000.
  e.time.advance(Millis(1999));
  EXPECT_EQ(e.destroyed, 0);
  e.time.advance(Millis(1));
  EXPECT_EQ(e.destroyed, 1);
  EXPECT_EQ(logs.on("moxie.pet_window"),
            Strings{"quit: steps still running after 0:00:02.000000, destroying anyway"});
  EXPECT_EQ(e.seen, Strings{"companion started"});  // the teardown never started
}

}  // namespace
}  // namespace moxie::pet_window
