#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include <qcoro/qcorotask.h>

#include "moxie/platform/future.h"
#include "moxie/platform/scope.h"
#include "moxie/platform/time.h"

namespace moxie::platform {

class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(const std::string& what) : std::runtime_error(what) {}
};

// Called when a wait gives up, so that what it waited for stops too (a channel call forgets its
// reply, an HTTP request is aborted). Runs from the event loop, before the waiter resumes.
using CancelHook = std::function<void()>;

namespace detail {

// Completes after a delay on its scope.
class SleepAwaiter {
 public:
  SleepAwaiter(const Scope& scope, Millis delay) : m_scope(scope.core()), m_delay(delay) {}

  bool await_ready() {
    if (!m_scope->closed()) return false;
    m_waiter.wake = Waiter::Wake::cancelled;
    return true;
  }
  void await_suspend(std::coroutine_handle<> handle) {
    m_scope->suspend(m_waiter, handle);
    m_timer = m_scope->schedule(m_delay, [this] { m_scope->resumeNow(m_waiter); });
  }
  void await_resume() const {
    if (m_waiter.wake == Waiter::Wake::cancelled) throw ScopeClosed{};
  }

 private:
  std::shared_ptr<ScopeCore> m_scope;
  Millis m_delay;
  Waiter m_waiter;
  TimerHandle m_timer;
};

// Awaits a future until a deadline on the future's own scope.
template <typename T>
class DeadlineAwaiter : public StateAwaiter<T> {
 public:
  DeadlineAwaiter(const Future<T>& future, Millis limit, std::string what, CancelHook cancel)
      : StateAwaiter<T>(future.state()),
        m_limit(limit),
        m_what(std::move(what)),
        m_cancel(std::move(cancel)) {}

  void await_suspend(std::coroutine_handle<> handle) {
    StateAwaiter<T>::await_suspend(handle);
    m_timer = this->m_state->scope->schedule(m_limit, [this] { expire(); });
  }
  T await_resume() {
    m_timer.cancel();
    if (this->m_waiter.wake == Waiter::Wake::cancelled) throw ScopeClosed{};
    if (m_timedOut) throw TimeoutError(m_what);
    return StateAwaiter<T>::await_resume();
  }

 private:
  void expire() {
    // A result that is already on its way wins.
    if (this->m_waiter.wake != Waiter::Wake::pending) return;
    this->m_waiter.sourceLink.unlink();
    m_timedOut = true;
    // The hook may close the scope, which resumes and frees this awaiter's coroutine: keep what is
    // needed afterwards, and touch nothing of this object once the scope is closed.
    const auto scope = this->m_state->scope;
    if (auto cancel = std::exchange(m_cancel, {})) {
      try {
        cancel();
      } catch (...) {
        // Giving up cannot fail; the time-out is what the caller sees.
      }
    }
    if (scope->closed()) return;
    scope->resumeNow(this->m_waiter);
  }

  Millis m_limit;
  std::string m_what;
  CancelHook m_cancel;
  bool m_timedOut = false;
  TimerHandle m_timer;
};

// Settles `into` with the outcome of `task`.
template <typename T>
QCoro::Task<> forwardTo(QCoro::Task<T> task, Promise<T> into) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      into.resolve();
    } else {
      into.resolve(co_await std::move(task));
    }
  } catch (...) {
    into.reject(std::current_exception());
  }
}

}  // namespace detail

// `co_await sleepFor(scope, delay)` resumes after `delay`, or throws ScopeClosed when the scope
// closes first.
inline detail::SleepAwaiter sleepFor(const Scope& scope, Millis delay) {
  return detail::SleepAwaiter(scope, delay);
}

// A future that settles with the outcome of a task that runs on by itself.
template <typename T>
Future<T> toFuture(const Scope& scope, QCoro::Task<T> task) {
  Promise<T> result(scope);
  detail::forwardTo<T>(std::move(task), result);
  return result.future();
}

// `co_await withTimeout(...)` gives the future's result, or throws TimeoutError(`what`) when it
// has not settled within `limit`; `cancel` then runs and a later result is dropped.
template <typename T>
detail::DeadlineAwaiter<T> withTimeout(Millis limit, const Future<T>& future, std::string what,
                                       CancelHook cancel = {}) {
  return detail::DeadlineAwaiter<T>(future, limit, std::move(what), std::move(cancel));
}

template <typename T>
detail::DeadlineAwaiter<T> withTimeout(const Scope& scope, Millis limit, QCoro::Task<T> task,
                                       std::string what, CancelHook cancel = {}) {
  return withTimeout(limit, toFuture(scope, std::move(task)), std::move(what), std::move(cancel));
}

}  // namespace moxie::platform
