#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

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
  bool isActive() const { return static_cast<bool>(m_cancel); }

 private:
  std::function<void()> m_cancel;
};

// Runs callbacks later on the owning thread, never inside the call that schedules them. Timers due
// at the same time run in the order they were scheduled; posted callbacks run in posting order.
// Single-threaded: only the thread that owns the scheduler calls it.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs `callback` once after `delay` (zero: after the current event).
  [[nodiscard]] virtual TimerHandle schedule(Millis delay, std::function<void()> callback) = 0;
  // Runs `callback` every `interval` until cancelled; a tick allocates nothing.
  [[nodiscard]] virtual TimerHandle scheduleEvery(Millis interval,
                                                  std::function<void()> callback) = 0;
  // Runs `callback` after the current event; it cannot be cancelled, so it must guard what it uses.
  virtual void post(std::function<void()> callback) {
    schedule(Millis(0), std::move(callback)).release();
  }
};

// The real clock and the event loop's timers of the calling thread. Destroying the scheduler
// cancels every timer and post it still holds.
std::unique_ptr<Clock> makeSystemClock();
std::unique_ptr<Scheduler> makeQtScheduler();

}  // namespace moxie::platform
