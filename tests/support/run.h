#pragma once

#include <optional>

#include <qcoro/qcorotask.h>

#include "moxie/platform/time.h"

namespace moxie::testing {

// Starts a task and exposes its outcome, so a test can drive time by hand and then look.
template <typename T>
platform::Future<T> start(QCoro::Task<T> task) {
  return platform::toFuture(std::move(task));
}

// The value of a settled future (rethrows its failure).
template <typename T>
T valueOf(platform::Future<T> future) {
  return future.await_resume();
}

}  // namespace moxie::testing
