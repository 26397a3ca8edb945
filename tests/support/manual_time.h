#pragma once

#include <map>
#include <memory>
#include <utility>

#include "moxie/platform/time.h"

namespace moxie::testing {

// A clock and scheduler that move only when the test says so. Callbacks due at the same time run
// in the order they were scheduled; callbacks scheduled while running are run too if due. A
// repeating timer keeps its one node and callback from tick to tick.
class ManualTime final : public platform::Clock, public platform::Scheduler {
 public:
  explicit ManualTime(int64_t startMs = 1'700'000'000'000) : m_now(startMs) {}

  int64_t nowMs() const override { return m_now; }

  platform::TimerHandle schedule(platform::Millis delay, std::function<void()> callback) override {
    return add(std::max<int64_t>(0, delay.count()), 0, std::move(callback));
  }

  platform::TimerHandle scheduleEvery(platform::Millis interval,
                                      std::function<void()> callback) override {
    const int64_t every = std::max<int64_t>(1, interval.count());
    return add(every, every, std::move(callback));
  }

  // Runs everything due now, including callbacks that become due while running.
  void runPending() { advance(platform::Millis(0)); }

  void advance(platform::Millis by) {
    const int64_t target = m_now + by.count();
    while (!m_timers.empty() && m_timers.begin()->first.first <= target) {
      auto node = m_timers.extract(m_timers.begin());
      m_now = std::max(m_now, node.key().first);
      const uint64_t id = node.mapped().id;
      if (node.mapped().every == 0) {
        m_keys.erase(id);
        node.mapped().callback();
        continue;
      }
      // Repeating: the same node goes back for the next tick unless the callback cancelled it.
      node.mapped().callback();
      auto key = m_keys.find(id);
      if (key == m_keys.end()) continue;
      node.key() = {m_now + node.mapped().every, m_seq++};
      key->second = node.key();
      m_timers.insert(std::move(node));
    }
    m_now = target;
  }

  size_t pendingCount() const { return m_timers.size(); }

 private:
  struct Timer {
    uint64_t id;
    int64_t every;
    std::function<void()> callback;
  };
  using Key = std::pair<int64_t, uint64_t>;

  platform::TimerHandle add(int64_t delay, int64_t every, std::function<void()> callback) {
    const Key key{m_now + delay, m_seq++};
    const uint64_t id = m_nextId++;
    m_timers.emplace(key, Timer{id, every, std::move(callback)});
    m_keys.emplace(id, key);
    return platform::TimerHandle([this, id, alive = std::weak_ptr<bool>(m_alive)] {
      if (alive.expired()) return;
      auto key = m_keys.find(id);
      if (key == m_keys.end()) return;
      m_timers.erase(key->second);
      m_keys.erase(key);
    });
  }

  int64_t m_now;
  uint64_t m_seq = 0;
  uint64_t m_nextId = 0;
  std::map<Key, Timer> m_timers;
  std::map<uint64_t, Key> m_keys;  // live timers, including a repeating one while it runs
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace moxie::testing
