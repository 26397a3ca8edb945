#include <gtest/gtest.h>

#include "pet_window/library_launcher.h"
#include "run.h"

namespace moxie::pet_window {
namespace {

using platform::Future;
using platform::Promise;
using testing::start;

// Window operations whose creation completes only when the test says so.
struct FakeWindows {
  std::vector<WindowId> open;
  std::vector<std::string> calls;
  Promise<void> createGate;
  bool failCreate = false;
  WindowId next = 10;

  WindowOperations operations() {
    return {
        .create = [this](QString argument, bool visible) -> QCoro::Task<WindowId> {
          calls.push_back("create " + argument.toStdString() + (visible ? " visible" : " hidden"));
          co_await createGate.future();
          if (failCreate) throw std::runtime_error("no window");
          open.push_back(next);
          co_return next++;
        },
        // A copy: g++ 12 moves from a member named in a lambda's co_return.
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
  LibraryLauncher launcher(windows.operations());
  auto first = start(launcher.open());
  auto second = start(launcher.open());
  EXPECT_FALSE(first.isSettled());
  windows.createGate.resolve();
  ASSERT_TRUE(first.isSettled() && second.isSettled());
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"create main_window visible", "show 10"}));
  EXPECT_TRUE(testing::valueOf(start(launcher.isOpen())));

  // Once created, opening again only shows it.
  start(launcher.open());
  EXPECT_EQ(windows.calls.back(), "show 10");
  EXPECT_EQ(windows.open.size(), 1u);
}

TEST(LibraryLauncher, AWindowThatWentAwayIsCreatedAgain) {
  FakeWindows windows;
  windows.createGate.resolve();
  LibraryLauncher launcher(windows.operations());
  EXPECT_FALSE(testing::valueOf(start(launcher.isOpen())));
  start(launcher.open());
  windows.open.clear();
  EXPECT_FALSE(testing::valueOf(start(launcher.isOpen())));
  start(launcher.open());
  EXPECT_EQ(windows.open, std::vector<WindowId>{11});
}

TEST(LibraryLauncher, AFailedOpenReachesEveryCallerAndTheNextOpenTriesAgain) {
  FakeWindows windows;
  windows.failCreate = true;
  LibraryLauncher launcher(windows.operations());
  auto first = start(launcher.open());
  auto second = start(launcher.open());
  windows.createGate.resolve();
  EXPECT_THROW(first.await_resume(), std::runtime_error);
  EXPECT_THROW(second.await_resume(), std::runtime_error);
  windows.failCreate = false;
  auto retry = start(launcher.open());
  ASSERT_TRUE(retry.isSettled());
  retry.await_resume();
  EXPECT_EQ(windows.open.size(), 1u);
}

TEST(LibraryLauncher, HideIfOpenHidesOnlyAnOpenWindow) {
  FakeWindows windows;
  windows.createGate.resolve();
  LibraryLauncher launcher(windows.operations());
  start(launcher.hideIfOpen());
  EXPECT_TRUE(windows.calls.empty());
  start(launcher.open());
  start(launcher.hideIfOpen());
  EXPECT_EQ(windows.calls.back(), "hide 10");
}

}  // namespace
}  // namespace moxie::pet_window
