#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace moxie::platform {

// A single-assignment result that any number of coroutines may await. The first resolve or reject
// wins; later ones are ignored. Awaiters resume synchronously, in the order they started waiting,
// inside the call that settles the promise. When the last copy of a promise goes away unsettled,
// its awaiters fail with BrokenPromise rather than wait forever. Single-threaded.
template <typename T>
class Promise;

class BrokenPromise : public std::runtime_error {
 public:
  BrokenPromise() : std::runtime_error("the result will never arrive") {}
};

namespace detail {
template <typename T>
using StoredValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct SharedState {
  std::optional<StoredValue<T>> value;
  std::exception_ptr error;
  std::vector<std::coroutine_handle<>> waiters;
  bool settled() const { return value.has_value() || error != nullptr; }

  void wake(std::shared_ptr<SharedState> keep) {
    // `keep` holds the state while resumed coroutines drop their own references to it.
    auto resumed = std::exchange(keep->waiters, {});
    for (auto waiter : resumed) waiter.resume();
  }
};

// Shared by all copies of one promise; breaks the promise when the last copy goes.
template <typename T>
struct PromiseOwner {
  std::shared_ptr<SharedState<T>> state = std::make_shared<SharedState<T>>();
  PromiseOwner() = default;
  PromiseOwner(const PromiseOwner&) = delete;
  PromiseOwner& operator=(const PromiseOwner&) = delete;
  ~PromiseOwner() {
    if (state->settled()) return;
    state->error = std::make_exception_ptr(BrokenPromise());
    state->wake(state);
  }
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
  Promise() : m_owner(std::make_shared<detail::PromiseOwner<T>>()), m_state(m_owner->state) {}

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
  void wake() const { m_state->wake(m_state); }

  std::shared_ptr<detail::PromiseOwner<T>> m_owner;
  std::shared_ptr<detail::SharedState<T>> m_state;
};

}  // namespace moxie::platform
