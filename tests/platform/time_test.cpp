/*
 * Tests promises, time-outs, sleeping and timer handles used without a scope. Here settling a
 * promise resumes its awaiters directly, so results are read right after resolve or reject without
 * running a queue. The hand-driven clock is needed only where a delay or deadline is involved.
 */
#include <gtest/gtest.h>

#include "manual_time.h"
#include "moxie/platform/time.h"
#include "run.h"

namespace moxie::platform {
namespace {

using testing::ManualTime;
using testing::start;
using testing::valueOf;

// Holds its own copy of the future while suspended, and passes a failure of the input on to its
// own result.
QCoro::Task<int> twice(Future<int> input) {
  co_return 2 * co_await input;
}

TEST(Future, EveryAwaiterGetsTheValueAndTheFirstSettlementWins) {
  Promise<int> promise;
  auto a = start(twice(promise.future()));
  auto b = start(twice(promise.future()));
  EXPECT_FALSE(a.isSettled());
  EXPECT_TRUE(promise.resolve(21));
  EXPECT_FALSE(promise.resolve(5));
  EXPECT_FALSE(promise.reject(std::make_exception_ptr(std::runtime_error("late"))));
  // Both awaiters see the first value, 21 doubled; the refused 5 and the late error leave no
  // trace.
  EXPECT_EQ(valueOf(a), 42);
  EXPECT_EQ(valueOf(b), 42);
  EXPECT_EQ(valueOf(start(twice(promise.future()))), 42);  // awaited after settling
}

TEST(Future, AwaitersOfADroppedPromiseFailInsteadOfWaitingForever) {
  std::optional<Promise<int>> promise(std::in_place);
  auto waiting = start(twice(promise->future()));
  // The copy shares the promise's state, so the waiter fails only when this last handle is gone
  // too, and then at once.
  auto copy = *promise;
  promise.reset();
  EXPECT_FALSE(waiting.isSettled());  // a copy can still settle it
  { auto gone = std::move(copy); }
  ASSERT_TRUE(waiting.isSettled());
  EXPECT_THROW(valueOf(waiting), BrokenPromise);
}

TEST(WithTimeout, ValueInTimeErrorAfterTheLimit) {
  ManualTime time;
  Promise<int> fast;
  Promise<int> slow;
  auto inTime = start(withTimeout(time, Millis(100), fast.future(), "fast"));
  auto late = start(withTimeout(time, Millis(100), slow.future(), "slow"));
  // One millisecond before both deadlines: the first promise is met in time, the second reaches
  // its limit at 100 ms.
  time.advance(Millis(99));
  fast.resolve(1);
  EXPECT_EQ(valueOf(inTime), 1);
  EXPECT_FALSE(late.isSettled());
  time.advance(Millis(1));
  try {
    valueOf(late);
    ADD_FAILURE() << "no timeout";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "slow");
  }
  EXPECT_EQ(time.pendingCount(), 0u);  // the met deadline's timer was cancelled
}

TEST(WithTimeout, PassesTheTasksOwnFailureOn) {
  ManualTime time;
  Promise<void> failing;
  auto result = start(withTimeout(time, Millis(100), failing.future(), "x"));
  failing.reject(std::make_exception_ptr(std::invalid_argument("bad")));
  // The caller gets the task's own exception type without the clock moving at all.
  EXPECT_THROW(valueOf(result), std::invalid_argument);
}

TEST(SleepFor, CompletesAfterTheDelayOnly) {
  ManualTime time;
  auto slept = sleepFor(time, Millis(600'000));
  // One millisecond short of the delay, to show that the sleep does not end early.
  time.advance(Millis(599'999));
  EXPECT_FALSE(slept.isSettled());
  time.advance(Millis(1));
  EXPECT_TRUE(slept.isSettled());
}

TEST(TimerHandle, CancelsOnDestructionUnlessReleased) {
  ManualTime time;
  int fired = 0;
  {
    auto handle = time.schedule(Millis(5), [&] { ++fired; });
  }
  // Releasing gives up the handle's hold on the timer; otherwise the temporary would cancel it at
  // the end of this statement.
  time.schedule(Millis(5), [&] { fired += 10; }).release();
  time.advance(Millis(5));
  // The two callbacks add different amounts so the sum names the culprit: 10 means only the
  // released timer fired, 11 would mean both.
  EXPECT_EQ(fired, 10);
}

}  // namespace
}  // namespace moxie::platform
