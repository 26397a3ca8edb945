#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace clipveil {

// Hands tasks from any thread to the thread that owns the plugin's channel, through the engine's
// post. Once closed, tasks still on their way are dropped without running, so no reply of the
// plugin arrives after its teardown, whatever the engine does with its queue.
class PlatformThread {
 public:
  using Post = std::function<void(std::function<void()>)>;

  explicit PlatformThread(Post post) : m_post(std::move(post)) {}
  PlatformThread(const PlatformThread&) = delete;
  PlatformThread& operator=(const PlatformThread&) = delete;
  ~PlatformThread() { close(); }

  // Any thread.
  void post(std::function<void()> task) const {
    m_post([open = m_open, task = std::move(task)] {
      if (open->load()) task();
    });
  }
  // The owning thread.
  void close() { m_open->store(false); }

 private:
  Post m_post;
  std::shared_ptr<std::atomic<bool>> m_open = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace clipveil
