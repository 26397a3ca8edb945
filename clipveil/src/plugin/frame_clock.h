#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace clipveil {

// The playback threads' sense of time. The real one waits on the steady clock; tests pass one that
// records the waits and returns at once.
class FrameClock {
 public:
  virtual ~FrameClock() = default;
  // With `lock` held on entry and exit: waits on `signal` until `duration` has passed from now or
  // `stopped()` holds. Wake-ups for any other reason do not end the wait.
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& signal,
                    std::chrono::microseconds duration, const std::function<bool()>& stopped) = 0;
};

std::shared_ptr<FrameClock> steadyFrameClock();

}  // namespace clipveil
