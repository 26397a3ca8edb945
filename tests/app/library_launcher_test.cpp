/*
 * Runs the launcher against fake window operations that log each call and keep a list of open
 * window ids. Creation stalls at createGate until a test resolves it, and time.runPending() then
 * lets the waiting tasks go on. That pause is what makes overlapping opens, failures and teardown
 * repeatable: a test starts its opens, changes the fake, resolves the gate and then checks the
 * calls, the open ids or the exceptions.
 */
#include <gtest/gtest.h>

#include "manual_time.h"
#include "pet_window/library_launcher.h"
#include "run.h"

namespace moxie::pet_window {
namespace {

using platform::Future;
using platform::Promise;
using testing::start;

// Window operations whose creation completes only when the test says so.
struct FakeWindows {
  // The order of these members matters: scope is built from time and createGate from scope, and
  // members are initialised in the order they are declared.
  testing::ManualTime time;
  platform::Scope scope{time};
  std::vector<WindowId> open;
  std::vector<std::string> calls;
  Promise<void> createGate{scope};
  bool failCreate = false;
  WindowId next = 10;

  WindowOperations operations() {
    return {
        .create = [this](QString argument, bool visible) -> QCoro::Task<WindowId> {
          // Logged ahead of the wait, so a creation that is still held up, or is torn down while
          // waiting, shows in calls all the same.
          calls.push_back("create " + argument.toStdString() + (visible ? " visible" : " hidden"));
          co_await createGate.future();
          // Read only once the gate is open, so a test can set it until then. A failed creation
          // adds nothing to open and uses up no id.
          if (failCreate) throw std::runtime_error("no window");
          open.push_back(next);
          co_return next++;
        },
        // A copy: QCoro 0.8 moves from any lvalue named in co_return, members included.
        .list = [this]() -> QCoro::Task<std::vector<WindowId>> {
          co_return std::vector<WindowId>(open);
        },
        .show = [this](WindowId id) -> QCoro::Task<> {
          calls.push_back("show " + std::to_string(id));
          co_return;
        },
        .hide = [this](WindowId id) -> QCoro::Task<> {
          calls.push_back("hide " + std::to_string(id));
          co_return;
        },
    };
  }
};

TEST(LibraryLauncher, ConcurrentOpensShareOneWindow) {
  FakeWindows windows;
  LibraryLauncher launcher(windows.scope, windows.operations());
  auto first = start(windows.scope, launcher.open());
  auto second = start(windows.scope, launcher.open());
  EXPECT_FALSE(first.isSettled());
  windows.createGate.resolve();
  windows.time.runPending();
  ASSERT_TRUE(first.isSettled() && second.isSettled());
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"create main_window visible", "show 10"}));
  EXPECT_TRUE(testing::valueOf(start(windows.scope, launcher.isOpen())));

  // Once created, opening again only shows it.
  start(windows.scope, launcher.open());
  windows.time.runPending();
  EXPECT_EQ(windows.calls.back(), "show 10");
  EXPECT_EQ(windows.open.size(), 1u);
}

TEST(LibraryLauncher, AWindowThatWentAwayIsCreatedAgain) {
  FakeWindows windows;
  windows.createGate.resolve();
  LibraryLauncher launcher(windows.scope, windows.operations());
  EXPECT_FALSE(testing::valueOf(start(windows.scope, launcher.isOpen())));
  start(windows.scope, launcher.open());
  windows.time.runPending();
  // The window vanishes without a word to the launcher, so isOpen() can only find out by asking
  // list again.
  windows.open.clear();
  EXPECT_FALSE(testing::valueOf(start(windows.scope, launcher.isOpen())));
  start(windows.scope, launcher.open());
  windows.time.runPending();
  // The first window took id 10; 11 alone in the list shows that a second one was created.
  EXPECT_EQ(windows.open, std::vector<WindowId>{11});
}

TEST(LibraryLauncher, AFailedOpenReachesEveryCallerAndTheNextOpenTriesAgain) {
  FakeWindows windows;
  windows.failCreate = true;
  LibraryLauncher launcher(windows.scope, windows.operations());
  auto first = start(windows.scope, launcher.open());
  auto second = start(windows.scope, launcher.open());
  windows.createGate.resolve();
  windows.time.runPending();
  EXPECT_THROW(first.result(), std::runtime_error);
  EXPECT_THROW(second.result(), std::runtime_error);
  // The gate stays resolved, so the retry does not stall and failCreate alone decides how it ends.
  windows.failCreate = false;
  auto retry = start(windows.scope, launcher.open());
  windows.time.runPending();
  ASSERT_TRUE(retry.isSettled());
  retry.result();
  EXPECT_EQ(windows.open.size(), 1u);
}

TEST(LibraryLauncher, HideIfOpenHidesOnlyAnOpenWindow) {
  FakeWindows windows;
  windows.createGate.resolve();
  LibraryLauncher launcher(windows.scope, windows.operations());
  start(windows.scope, launcher.hideIfOpen());
  EXPECT_TRUE(windows.calls.empty());
  start(windows.scope, launcher.open());
  windows.time.runPending();
  start(windows.scope, launcher.hideIfOpen());
  EXPECT_EQ(windows.calls.back(), "hide 10");
}

// Before, the launcher had to check an "alive" token after every await; now its window's scope
// guarantees that nothing of it runs once the window is torn down.
TEST(LibraryLauncher, GoesWithItsWindowWhileAnOpenIsInFlight) {
  FakeWindows windows;
  auto launcher = std::make_unique<LibraryLauncher>(windows.scope, windows.operations());
  auto opening = start(windows.scope, launcher->open());
  windows.scope.close();  // the pet window is torn down: its scope first...
  launcher.reset();       // ...then its services
  windows.createGate.resolve();
  windows.time.runPending();
  EXPECT_THROW(opening.result(), platform::ScopeClosed);
  EXPECT_EQ(windows.calls, std::vector<std::string>{"create main_window visible"});
}

}  // namespace
}  // namespace moxie::pet_window
