// SIGTERM and SIGINT turned into calls on the event loop.
#include <csignal>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>

#include "moxie/platform/termination.h"

namespace moxie::platform {
namespace {

// Lets the event loop run until `done` holds (or a generous bound passes).
template <typename Done>
bool processUntil(Done done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

sighandler_t handlerOf(int signal) {
  struct sigaction current {};
  ::sigaction(signal, nullptr, &current);
  return current.sa_handler;
}

TEST(TerminationWatch, EveryWatchHearsEverySignalAndTheDefaultsComeBack) {
  int first = 0, second = 0;
  {
    auto a = watchTermination([&] { ++first; });
    auto b = watchTermination([&] { ++second; });
    ::raise(SIGTERM);
    ::raise(SIGINT);
    EXPECT_TRUE(processUntil([&] { return first == 2 && second == 2; }));
    b.reset();
    ::raise(SIGTERM);
    EXPECT_TRUE(processUntil([&] { return first == 3; }));
    EXPECT_EQ(second, 2);
  }
  EXPECT_EQ(handlerOf(SIGTERM), SIG_DFL);
  EXPECT_EQ(handlerOf(SIGINT), SIG_DFL);

  // Started ignoring Ctrl+C (a background job): it stays ignored.
  ::signal(SIGINT, SIG_IGN);
  {
    auto watch = watchTermination([] {});
    EXPECT_EQ(handlerOf(SIGINT), SIG_IGN);
    EXPECT_NE(handlerOf(SIGTERM), SIG_DFL);
  }
  ::signal(SIGINT, SIG_DFL);
}

}  // namespace
}  // namespace moxie::platform
