/*
 * Supplies the steady-clock wait behind FrameClock, turning a duration into one absolute deadline.
 */
#include "plugin/frame_clock.h"

namespace clipveil {
namespace {

class SteadyFrameClock final : public FrameClock {
 public:
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& signal,
            std::chrono::microseconds duration, const std::function<bool()>& stopped) override {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    // Saturating: a deadline past the clock's range waits until stopped.
    const auto room =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::time_point::max() - now);
    const auto deadline = duration >= room
                              ? Clock::time_point::max()
                              : now + std::chrono::duration_cast<Clock::duration>(duration);
    // The predicate is tested before sleeping and after each wake-up, so a wait already stopped
    // returns at once and a stray signal goes back to the same deadline instead of starting the
    // duration again.
    signal.wait_until(lock, deadline, stopped);
  }
};

}  // namespace

std::shared_ptr<FrameClock> steadyFrameClock() {
  static const auto clock = std::make_shared<SteadyFrameClock>();
  return clock;
}

}  // namespace clipveil
