#pragma once

#include <string>

#include <qcoro/qcorotask.h>

#include "services/log.h"

namespace moxie::services {

// Runs a step nobody waits for; its failure is logged on `category` as what + " failed: " + the
// error, instead of lost.
inline QCoro::Task<> detached(QCoro::Task<> task, const QLoggingCategory& category,
                              std::string what) {
  try {
    co_await std::move(task);
  } catch (const std::exception& error) {
    log::line(category, what + " failed: " + error.what());
  }
}

}  // namespace moxie::services
