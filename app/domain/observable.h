#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace moxie::domain {

// A value that tells its listeners after each change. Listeners run in subscription order and may
// unsubscribe themselves (or others) while being notified.
template <typename T>
class Observable {
 public:
  using Listener = std::function<void(const T&)>;
  using Subscription = uint64_t;

  explicit Observable(T value = {}) : m_value(std::move(value)) {}

  const T& value() const { return m_value; }
  void set(T value) {
    if (value == m_value) return;
    m_value = std::move(value);
    auto listeners = m_listeners;
    for (auto& [id, listener] : listeners) {
      if (m_listeners.contains(id)) listener(m_value);
    }
  }

  // Listening changes nothing about the value, so a read-only observable can be listened to.
  Subscription subscribe(Listener listener) const {
    m_listeners.emplace(++m_lastId, std::move(listener));
    return m_lastId;
  }
  void unsubscribe(Subscription id) const { m_listeners.erase(id); }

 private:
  T m_value;
  mutable std::map<Subscription, Listener> m_listeners;
  mutable Subscription m_lastId = 0;
};

}  // namespace moxie::domain
