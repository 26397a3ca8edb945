#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "moxie/platform/future.h"

namespace moxie::platform {

using Millis = std::chrono::milliseconds;

// Wall-clock time in milliseconds since the epoch. Injected so tests set the time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t nowMs() const = 0;
};

// Cancels its timer when destroyed or cancelled; moving transfers that duty.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::function<void()> cancel) : m_cancel(std::move(cancel)) {}
  TimerHandle(TimerHandle&& other) noexcept : m_cancel(std::exchange(other.m_cancel, {})) {}
  TimerHandle& operator=(TimerHandle&& other) noexcept {
    if (this != &other) {
      cancel();
      m_cancel = std::exchange(other.m_cancel, {});
    }
    return *this;
  }
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle() { cancel(); }

  void cancel() {
    if (auto cancel = std::exchange(m_cancel, {})) cancel();
  }
  // Lets the timer run even after this handle is gone.
  void release() { m_cancel = {}; }

 private:
  std::function<void()> m_cancel;
};

// Runs callbacks later on the owning thread. A delay of zero runs the callback after the current
// event has been handled, never inside the call that schedules it. Callbacks due at the same
// time run in the order they were scheduled.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  [[nodiscard]] virtual TimerHandle schedule(Millis delay, std::function<void()> callback) = 0;
  void post(std::function<void()> callback) { schedule(Millis(0), std::move(callback)).release(); }
};

class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(const std::string& what) : std::runtime_error(what) {}
};

// Completes after `delay` on the scheduler.
inline Future<void> sleepFor(Scheduler& scheduler, Millis delay) {
  Promise<void> done;
  scheduler.schedule(delay, [done] { done.resolve(); }).release();
  return done.future();
}

namespace detail {
// Settles `into` with the outcome of awaiting `source` (a task or a future).
template <typename T, typename Awaitable>
QCoro::Task<> forward(Awaitable source, Promise<T> into) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await source;
      into.resolve();
    } else {
      into.resolve(co_await source);
    }
  } catch (...) {
    into.reject(std::current_exception());
  }
}
}  // namespace detail

// Settles a promise from a task that runs on independently of the caller.
template <typename T>
Future<T> toFuture(QCoro::Task<T> task) {
  Promise<T> result;
  detail::forward<T>(std::move(task), result);
  return result.future();
}

// Awaits `future`, failing with TimeoutError(`what`) when it does not settle within `limit`. A
// result that arrives after the limit is dropped.
template <typename T>
QCoro::Task<T> withTimeout(Scheduler& scheduler, Millis limit, Future<T> future, std::string what) {
  Promise<T> first;
  detail::forward<T>(std::move(future), first);
  TimerHandle timer = scheduler.schedule(
      limit, [first, what] { first.reject(std::make_exception_ptr(TimeoutError(what))); });
  co_return co_await first.future();
}

template <typename T>
QCoro::Task<T> withTimeout(Scheduler& scheduler, Millis limit, QCoro::Task<T> task,
                           std::string what) {
  return withTimeout(scheduler, limit, toFuture(std::move(task)), std::move(what));
}

// The real clock and the event loop's timers of the calling thread.
std::unique_ptr<Clock> makeSystemClock();
std::unique_ptr<Scheduler> makeQtScheduler();

}  // namespace moxie::platform
