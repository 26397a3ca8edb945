#pragma once

#include <map>
#include <memory>
#include <utility>

#include "moxie/platform/time.h"

namespace moxie::testing {

// A clock and scheduler that move only when the test says so. Callbacks due at the same time run
// in the order they were scheduled; callbacks scheduled while running are run too if due.
class ManualTime final : public platform::Clock, public platform::Scheduler {
 public:
  explicit ManualTime(int64_t startMs = 1'700'000'000'000) : m_now(startMs) {}

  int64_t nowMs() const override { return m_now; }

  platform::TimerHandle schedule(platform::Millis delay, std::function<void()> callback) override {
    const auto key = std::make_pair(m_now + std::max<int64_t>(0, delay.count()), m_seq++);
    m_timers.emplace(key, std::move(callback));
    return platform::TimerHandle([this, key, alive = std::weak_ptr<bool>(m_alive)] {
      if (!alive.expired()) m_timers.erase(key);
    });
  }

  // Runs everything due now, including callbacks that become due while running.
  void runPending() { advance(platform::Millis(0)); }

  void advance(platform::Millis by) {
    const int64_t target = m_now + by.count();
    while (!m_timers.empty() && m_timers.begin()->first.first <= target) {
      auto node = m_timers.extract(m_timers.begin());
      m_now = std::max(m_now, node.key().first);
      node.mapped()();
    }
    m_now = target;
  }

  size_t pendingCount() const { return m_timers.size(); }

 private:
  int64_t m_now;
  uint64_t m_seq = 0;
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> m_timers;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace moxie::testing
