#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace moxie::platform {

// A single-assignment result that any number of coroutines may await. The first resolve or reject
// wins; later ones are ignored. Awaiters resume synchronously, in the order they started waiting,
// inside the call that settles the promise. Single-threaded: settle and await on one thread.
template <typename T>
class Promise;

namespace detail {
template <typename T>
using StoredValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct SharedState {
  std::optional<StoredValue<T>> value;
  std::exception_ptr error;
  std::vector<std::coroutine_handle<>> waiters;
  bool settled() const { return value.has_value() || error != nullptr; }
};
}  // namespace detail

template <typename T>
class Future {
 public:
  explicit Future(std::shared_ptr<detail::SharedState<T>> state) : m_state(std::move(state)) {}

  bool isSettled() const { return m_state->settled(); }

  bool await_ready() const noexcept { return m_state->settled(); }
  void await_suspend(std::coroutine_handle<> waiter) { m_state->waiters.push_back(waiter); }
  T await_resume() const {
    if (m_state->error) std::rethrow_exception(m_state->error);
    if constexpr (!std::is_void_v<T>) return *m_state->value;
  }

 private:
  std::shared_ptr<detail::SharedState<T>> m_state;
};

template <typename T>
class Promise {
 public:
  Promise() : m_state(std::make_shared<detail::SharedState<T>>()) {}

  Future<T> future() const { return Future<T>(m_state); }
  bool isSettled() const { return m_state->settled(); }

  template <typename U = T>
  requires(!std::is_void_v<U>) bool resolve(U value) const {
    if (m_state->settled()) return false;
    m_state->value.emplace(std::move(value));
    wake();
    return true;
  }
  template <typename U = T>
  requires std::is_void_v<U>
  bool resolve() const {
    if (m_state->settled()) return false;
    m_state->value.emplace();
    wake();
    return true;
  }
  bool reject(std::exception_ptr error) const {
    if (m_state->settled()) return false;
    m_state->error = std::move(error);
    wake();
    return true;
  }

 private:
  void wake() const {
    // Keep the state alive while resumed coroutines may drop their own references to it.
    auto keep = m_state;
    auto waiters = std::exchange(keep->waiters, {});
    for (auto waiter : waiters) waiter.resume();
  }

  std::shared_ptr<detail::SharedState<T>> m_state;
};

}  // namespace moxie::platform
