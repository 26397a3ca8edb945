/*
 * Tests promises, futures, scopes, timers and time-outs on a hand-driven clock, then the Qt
 * scheduler on the real event loop. Most tests follow one path: start coroutines on a promise,
 * settle it or close the scope, let the clock run what is queued, then read the outcome with
 * valueOf, which returns the value or throws the stored error. Settling a promise only queues the
 * resumption, so a check before runPending sees nothing yet, while closing a scope acts at once.
 * The trace lists record the order in which coroutines continue and are destroyed.
 */
#include <atomic>
#include <cstdlib>
#include <new>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include "manual_time.h"
#include "moxie/platform/async.h"
#include "run.h"

// Counts this thread's allocations while a test asks it to. ThreadSanitizer brings its own
// operator new, which cannot be replaced.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MOXIE_NO_ALLOCATION_COUNT
#endif
#endif

namespace {
// Both counters are per thread, so allocations made elsewhere in the process do not disturb a
// measurement.
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;
}  // namespace

#ifndef MOXIE_NO_ALLOCATION_COUNT
// Replaces the allocator for the whole test program and counts only while g_counting is set.
// malloc(0) may return null, which would be taken for exhaustion here, so a request for zero bytes
// asks for one.
void* operator new(size_t size) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The memory comes from malloc above, so it has to go back through free; the sized form below
// needs the same pairing.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
#endif

namespace moxie::platform {
namespace {

using testing::ManualTime;
using testing::start;
using testing::valueOf;

struct Fixture : ::testing::Test {
  // Declared before the scope that is built on it: members are destroyed in reverse order, so the
  // clock outlives the scope.
  ManualTime time;
  Scope scope{time};
};

// Records how a coroutine ended: with a value, an error, or unwound by its scope.
struct Trace {
  std::vector<std::string> events;
};

// The destructor runs both when a coroutine finishes and when its suspended frame is destroyed. A
// lone "unwound" therefore means that it ended without reaching its value.
struct Unwinds {
  Trace& trace;
  ~Unwinds() { trace.events.push_back("unwound"); }
};

// Takes the future by value, so the coroutine frame keeps its own handle while suspended. A
// failure of the input passes through to whoever awaits the result.
QCoro::Task<int> twice(Future<int> input) {
  co_return 2 * co_await input;
}

// The name is copied into the frame because the caller's temporary string is gone by the time the
// coroutine resumes. The trace is held by reference and must outlive the coroutine.
QCoro::Task<> awaitAndRecord(Future<int> input, Trace& trace, std::string name) {
  Unwinds guard{trace};
  const int value = co_await input;
  trace.events.push_back(name + " " + std::to_string(value));
}

using FutureTest = Fixture;

TEST_F(FutureTest, AwaitersResumeFromTheEventLoopInOrderAndTheFirstSettlementWins) {
  Promise<int> promise(scope);
  Trace trace;
  awaitAndRecord(promise.future(), trace, "a");
  awaitAndRecord(promise.future(), trace, "b");
  EXPECT_TRUE(promise.resolve(21));
  EXPECT_FALSE(promise.resolve(5));
  EXPECT_FALSE(promise.reject(std::make_exception_ptr(std::runtime_error("late"))));
  // Never inside resolve: a resolver's own state is still consistent when awaiters run.
  EXPECT_TRUE(trace.events.empty());
  time.runPending();
  // The first awaiter runs to its end, guard included, before the second one resumes.
  EXPECT_EQ(trace.events, (std::vector<std::string>{"a 21", "unwound", "b 21", "unwound"}));
  // Awaited after settling: no suspension at all.
  auto late = start(scope, twice(promise.future()));
  EXPECT_EQ(valueOf(late), 42);
}

TEST_F(FutureTest, AwaitersOfADroppedPromiseFailInsteadOfWaitingForever) {
  std::optional<Promise<int>> promise(std::in_place, scope);
  auto waiting = start(scope, twice(promise->future()));
  // Copies share one state, so the promise counts as dropped only when the last copy is gone.
  auto copy = *promise;
  promise.reset();
  time.runPending();
  EXPECT_FALSE(waiting.isSettled());  // a copy can still settle it
  { auto gone = std::move(copy); }
  EXPECT_FALSE(waiting.isSettled());  // posted, like every resumption
  time.runPending();
  ASSERT_TRUE(waiting.isSettled());
  EXPECT_THROW(valueOf(waiting), BrokenPromise);
}

TEST_F(FutureTest, AMoveOnlyValueIsHandedOverOnce) {
  Promise<std::unique_ptr<int>> promise(scope);
  // The future is a parameter, not a capture: parameters move into the coroutine frame, while
  // captures stay in the lambda object, which dies at the end of this statement.
  auto taken = start(scope, [](Future<std::unique_ptr<int>> f) -> QCoro::Task<int> {
    auto value = co_await f;
    co_return *value;
  }(promise.future()));
  promise.resolve(std::make_unique<int>(7));
  time.runPending();
  EXPECT_EQ(valueOf(taken), 7);
  // The awaiter moved the pointer out, so a second read has nothing to return and reports a logic
  // error instead of a null pointer.
  EXPECT_THROW(promise.future().result(), std::logic_error);
}

using ScopeTest = Fixture;

// The window-lifetime fault: a coroutine suspended in a window's promise must never run on into
// code whose objects are gone. Closing unwinds it at once, with everything still alive.
TEST_F(ScopeTest, ClosingUnwindsSuspendedCoroutinesAndLaterResultsAreDropped) {
  Promise<int> promise(scope);
  Trace trace;
  awaitAndRecord(promise.future(), trace, "resumed");
  auto outcome = start(scope, twice(promise.future()));
  scope.close();
  // Checked without running the clock first, which proves that the unwinding happens inside
  // close().
  EXPECT_EQ(trace.events, std::vector<std::string>{"unwound"});
  ASSERT_TRUE(outcome.isSettled());
  EXPECT_THROW(valueOf(outcome), ScopeClosed);
  promise.resolve(1);
  time.runPending();
  EXPECT_EQ(trace.events, std::vector<std::string>{"unwound"});
  // Anything awaited in a closed scope fails at once.
  auto after = start(scope, twice(Promise<int>(scope).future()));
  EXPECT_THROW(valueOf(after), ScopeClosed);
  // Neither the late settlement nor the refused await left anything in the queue.
  EXPECT_EQ(time.pendingCount(), 0u);
}

TEST_F(ScopeTest, ClosingCancelsTimersAndAResultAlreadyOnItsWayIsNotDelivered) {
  int fired = 0;
  // The handles are kept in variables because dropping one would cancel its timer by itself and
  // hide what close() does.
  auto once = scope.schedule(Millis(10), [&] { ++fired; });
  auto every = scope.scheduleEvery(Millis(10), [&] { ++fired; });
  scope.post([&] { ++fired; });
  Promise<int> promise(scope);
  Trace trace;
  awaitAndRecord(promise.future(), trace, "resumed");
  promise.resolve(3);  // its resumption is queued...
  scope.close();       // ...and the scope closes first
  time.advance(Millis(100));
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(trace.events, std::vector<std::string>{"unwound"});
  // Scheduling in a closed scope does not throw; the callback just does not run, even well past
  // its delay of 1 ms.
  auto refused = scope.schedule(Millis(1), [&] { ++fired; });
  time.advance(Millis(10));
  EXPECT_EQ(fired, 0);
}

TEST_F(ScopeTest, APromiseOutlivingItsScopeIsHarmless) {
  auto owned = std::make_unique<Scope>(time);
  Promise<int> promise(*owned);
  Trace trace;
  awaitAndRecord(promise.future(), trace, "resumed");
  owned.reset();
  // Settling and then dropping the last handle, both after the scope is destroyed, covers the two
  // ways in which a promise could still reach for it.
  promise.resolve(1);
  { auto dropped = std::move(promise); }
  time.runPending();
  EXPECT_EQ(trace.events, std::vector<std::string>{"unwound"});
}

// Closes the scope from inside one of its own coroutines. The running frame cannot be destroyed
// under its own feet, so it continues until the next await, which throws ScopeClosed.
QCoro::Task<> closeWhileRunning(Scope& scope, Future<int> first, Trace& trace) {
  co_await first;
  trace.events.push_back("closing");
  scope.close();
  trace.events.push_back("still running");
  try {
    co_await sleepFor(scope, Millis(1));
  } catch (const ScopeClosed&) {
    trace.events.push_back("refused");
    throw;
  }
}

TEST_F(ScopeTest, ACoroutineThatClosesItsOwnScopeRunsToItsNextAwaitOnly) {
  Promise<int> first(scope);
  Promise<int> second(scope);
  Trace trace;
  closeWhileRunning(scope, first.future(), trace);
  awaitAndRecord(second.future(), trace, "other");
  first.resolve(1);
  second.resolve(2);  // ready in the same drain, after the closing one
  time.runPending();
  // "unwound" belongs to the other coroutine, destroyed within close() and thus between "closing"
  // and "still running". Its value 2 is not recorded although its resumption was already queued.
  EXPECT_EQ(trace.events,
            (std::vector<std::string>{"closing", "unwound", "still running", "refused"}));
}

TEST_F(ScopeTest, RepeatingTimersTickWithoutAllocating) {
  int ticks = 0;
  auto every = scope.scheduleEvery(Millis(16), [&] { ++ticks; });
  // The first tick happens before counting starts, so one-time set-up is not measured. The next
  // 1600 ms give 100 more ticks, 101 in total.
  time.advance(Millis(16));
  g_allocations = 0;
  g_counting = true;
  time.advance(Millis(16 * 100));
  // Switched off before the checks, since the test framework may allocate too.
  g_counting = false;
  EXPECT_EQ(ticks, 101);
  EXPECT_EQ(g_allocations, 0u);
  every.cancel();
  time.advance(Millis(100));
  EXPECT_EQ(ticks, 101);
  EXPECT_EQ(time.pendingCount(), 0u);
}

TEST_F(ScopeTest, ATimerCancelledByItsOwnCallbackStops) {
  int ticks = 0;
  // Declared ahead of the assignment because the callback captures it by reference and cancels
  // through it while it is itself running.
  TimerHandle every;
  every = scope.scheduleEvery(Millis(5), [&] {
    if (++ticks == 3) every.cancel();
  });
  time.advance(Millis(100));
  // Ticks fall at 5, 10 and 15 ms; without the cancellation, 100 ms would give 20.
  EXPECT_EQ(ticks, 3);
}

TEST_F(Fixture, SleepCompletesAfterTheDelayOnly) {
  auto slept =
      start(scope, [](Scope& s) -> QCoro::Task<> { co_await sleepFor(s, Millis(600'000)); }(scope));
  time.advance(Millis(599'999));
  EXPECT_FALSE(slept.isSettled());
  time.advance(Millis(1));
  EXPECT_TRUE(slept.isSettled());
  EXPECT_EQ(time.pendingCount(), 0u);
}

using WithTimeoutTest = Fixture;

TEST_F(WithTimeoutTest, ValueInTimeOrATimeOutThatCancelsAndDropsTheLateValue) {
  Promise<int> fast(scope);
  Promise<int> slow(scope);
  int cancelled = 0;
  // The closure dies at the end of this statement while the coroutine lives on, so its captures
  // may be used only up to the first suspension.
  auto inTime = start(scope, [&]() -> QCoro::Task<int> {
    co_return co_await withTimeout(Millis(100), fast.future(), "fast", [&] { ++cancelled; });
  }());
  auto late = start(scope, [&]() -> QCoro::Task<int> {
    co_return co_await withTimeout(Millis(100), slow.future(), "slow", [&] { ++cancelled; });
  }());
  time.advance(Millis(99));
  // At 99 ms one wait is met; the other passes its limit with the next millisecond.
  fast.resolve(1);
  time.runPending();
  EXPECT_EQ(valueOf(inTime), 1);
  EXPECT_FALSE(late.isSettled());
  time.advance(Millis(1));
  ASSERT_TRUE(late.isSettled());
  try {
    valueOf(late);
    ADD_FAILURE() << "no timeout";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "slow");
  }
  EXPECT_EQ(cancelled, 1);  // only the one that gave up
  slow.resolve(2);          // arrives too late and changes nothing
  time.runPending();
  EXPECT_THROW(valueOf(late), TimeoutError);
  EXPECT_EQ(time.pendingCount(), 0u);  // the met deadline's timer was cancelled
}

TEST_F(WithTimeoutTest, PassesTheTasksOwnFailureOnAndClosingWins) {
  Promise<void> failing(scope);
  auto result = start(scope, [&]() -> QCoro::Task<> {
    co_await withTimeout(Millis(100), failing.future(), "x");
  }());
  failing.reject(std::make_exception_ptr(std::invalid_argument("bad")));
  time.runPending();
  // The original exception type arrives, not a TimeoutError or a wrapper.
  EXPECT_THROW(valueOf(result), std::invalid_argument);

  Promise<int> never(scope);
  auto pending = start(scope, [&]() -> QCoro::Task<int> {
    co_return co_await withTimeout(Millis(100), never.future(), "x");
  }());
  // Closing ends the wait before its deadline and also withdraws the deadline's timer, as the
  // empty queue below shows.
  scope.close();
  EXPECT_THROW(valueOf(pending), ScopeClosed);
  EXPECT_EQ(time.pendingCount(), 0u);
}

// A hook that ends the window while the time-out is being delivered once made the awaiter resume
// its coroutine from freed memory.
TEST_F(WithTimeoutTest, ACancelHookThatClosesTheScopeEndsTheWaitWithScopeClosed) {
  Promise<int> never(scope);
  Trace trace;
  auto outcome = start(scope, [&]() -> QCoro::Task<int> {
    Unwinds guard{trace};
    co_return co_await withTimeout(Millis(10), never.future(), "x", [&] { scope.close(); });
  }());
  time.advance(Millis(10));
  // The deadline was reached, yet the closing done by its hook decides the error: ScopeClosed, not
  // TimeoutError. The single "unwound" shows that the frame is destroyed just once.
  EXPECT_THROW(valueOf(outcome), ScopeClosed);
  EXPECT_EQ(trace.events, std::vector<std::string>{"unwound"});
}

// The real scheduler: a repeating timer keeps ticking, and destroying the scheduler cancels what
// it holds.
TEST(QtScheduler, RepeatsAndCancelsWithItsOwner) {
  auto scheduler = makeQtScheduler();
  int ticks = 0;
  bool posted = false;
  auto every = scheduler->scheduleEvery(Millis(1), [&] { ++ticks; });
  scheduler->post([&] { posted = true; });
  QElapsedTimer clock;
  // This test runs in real time, so the wait is bounded: a timer that does not tick fails the
  // checks after five seconds instead of hanging the run.
  clock.start();
  while ((ticks < 3 || !posted) && clock.elapsed() < 5000) QCoreApplication::processEvents();
  EXPECT_GE(ticks, 3);
  EXPECT_TRUE(posted);
  bool late = false;
  auto pending = scheduler->schedule(Millis(0), [&] { late = true; });
  scheduler->post([&] { late = true; });
  // The timer handles are still alive here and are destroyed later, so a handle must cope with its
  // scheduler being gone.
  scheduler.reset();
  QCoreApplication::processEvents();
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace moxie::platform
