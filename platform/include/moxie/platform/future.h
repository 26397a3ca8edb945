#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "moxie/platform/scope.h"

namespace moxie::platform {

// A single result that any number of coroutines of one scope may await. The first resolve or
// reject wins; later ones are ignored. Awaiters resume from the event loop, in the order they
// started waiting, never inside resolve, reject or a destructor; when the scope closes they get
// ScopeClosed instead. When the last copy of a promise goes away unsettled, its awaiters fail with
// BrokenPromise rather than wait forever. A move-only value can be awaited once. GUI thread only.
template <typename T>
class Promise;
template <typename T>
class Future;

class BrokenPromise : public std::runtime_error {
 public:
  BrokenPromise() : std::runtime_error("the result will never arrive") {}
};

namespace detail {

template <typename T>
using StoredValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct SharedState {
  explicit SharedState(std::shared_ptr<ScopeCore> scope) : scope(std::move(scope)) {}

  std::shared_ptr<ScopeCore> scope;
  std::optional<StoredValue<T>> value;
  std::exception_ptr error;
  bool taken = false;
  LinkList waiters;  // through Waiter::sourceLink

  bool settled() const { return value.has_value() || error != nullptr; }
  void wake() {
    while (!waiters.empty()) scope->makeReady(*waiters.popFront());
  }
  T result() {
    if (error) std::rethrow_exception(error);
    if constexpr (std::is_void_v<T>) {
      return;
    } else if constexpr (std::is_copy_constructible_v<T>) {
      return *value;
    } else {
      if (std::exchange(taken, true)) throw std::logic_error("the result was already taken");
      return std::move(*value);
    }
  }
};

// Shared by all copies of one promise; breaks the promise when the last copy goes.
template <typename T>
struct PromiseOwner {
  explicit PromiseOwner(std::shared_ptr<SharedState<T>> state) : state(std::move(state)) {}
  PromiseOwner(const PromiseOwner&) = delete;
  PromiseOwner& operator=(const PromiseOwner&) = delete;
  ~PromiseOwner() {
    if (state->settled()) return;
    state->error = std::make_exception_ptr(BrokenPromise());
    state->wake();
  }
  std::shared_ptr<SharedState<T>> state;
};

// Awaits a shared state; the base of every awaiter of a future.
template <typename T>
class StateAwaiter {
 public:
  explicit StateAwaiter(std::shared_ptr<SharedState<T>> state) : m_state(std::move(state)) {}

  bool await_ready() {
    if (m_state->scope->closed()) {
      m_waiter.wake = Waiter::Wake::cancelled;
      return true;
    }
    return m_state->settled();
  }
  void await_suspend(std::coroutine_handle<> handle) {
    m_state->waiters.pushBack(m_waiter.sourceLink);
    m_state->scope->suspend(m_waiter, handle);
  }
  T await_resume() {
    if (m_waiter.wake == Waiter::Wake::cancelled) throw ScopeClosed{};
    return m_state->result();
  }

 protected:
  std::shared_ptr<SharedState<T>> m_state;
  Waiter m_waiter;
};

}  // namespace detail

template <typename T>
class Future {
 public:
  explicit Future(std::shared_ptr<detail::SharedState<T>> state) : m_state(std::move(state)) {}

  bool isSettled() const { return m_state->settled(); }
  // The result of a settled future (rethrows its failure); for tests and synchronous callers.
  T result() const { return m_state->result(); }

  detail::StateAwaiter<T> operator co_await() const { return detail::StateAwaiter<T>(m_state); }

  const std::shared_ptr<detail::SharedState<T>>& state() const { return m_state; }

 private:
  std::shared_ptr<detail::SharedState<T>> m_state;
};

template <typename T>
class Promise {
 public:
  explicit Promise(const Scope& scope) : Promise(scope.core()) {}
  explicit Promise(std::shared_ptr<detail::ScopeCore> scope)
      : m_owner(std::make_shared<detail::PromiseOwner<T>>(
            std::make_shared<detail::SharedState<T>>(std::move(scope)))) {}

  Future<T> future() const { return Future<T>(m_owner->state); }
  bool isSettled() const { return m_owner->state->settled(); }

  template <typename U = T>
  requires(!std::is_void_v<U>) bool resolve(U value) const {
    auto& state = *m_owner->state;
    if (state.settled()) return false;
    state.value.emplace(std::move(value));
    state.wake();
    return true;
  }
  template <typename U = T>
  requires std::is_void_v<U>
  bool resolve() const {
    auto& state = *m_owner->state;
    if (state.settled()) return false;
    state.value.emplace();
    state.wake();
    return true;
  }
  bool reject(std::exception_ptr error) const {
    auto& state = *m_owner->state;
    if (state.settled()) return false;
    state.error = std::move(error);
    state.wake();
    return true;
  }

 private:
  std::shared_ptr<detail::PromiseOwner<T>> m_owner;
};

}  // namespace moxie::platform
