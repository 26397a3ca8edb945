#pragma once

#include <qcoro/qcorotask.h>

#include "moxie/platform/async.h"
#include "moxie/platform/scope.h"

namespace moxie::testing {

// Starts a task and exposes its outcome, so a test can drive time by hand and then look.
template <typename T>
platform::Future<T> start(const platform::Scope& scope, QCoro::Task<T> task) {
  return platform::toFuture(scope, std::move(task));
}

// The value of a settled future (rethrows its failure).
template <typename T>
T valueOf(const platform::Future<T>& future) {
  return future.result();
}

}  // namespace moxie::testing
