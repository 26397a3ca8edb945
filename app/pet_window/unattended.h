#pragma once

#include <string>

#include <qcoro/qcorotask.h>

#include "services/log.h"

namespace moxie::pet_window {

// Runs a step nobody waits for; its failure is logged on "moxie.pet_window" instead of lost.
inline QCoro::Task<> unattended(QCoro::Task<> task, std::string what) {
  try {
    co_await std::move(task);
  } catch (const std::exception& error) {
    log::line(log::petWindow(), what + " failed: " + error.what());
  }
}

}  // namespace moxie::pet_window
