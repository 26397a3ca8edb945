#pragma once

#include <string>

#include <qcoro/qcorotask.h>

#include "services/detached.h"
#include "services/log.h"

namespace moxie::pet_window {

// Runs a step nobody waits for; its failure is logged on "moxie.pet_window" instead of lost.
inline QCoro::Task<> unattended(QCoro::Task<> task, std::string what) {
  return services::detached(std::move(task), log::petWindow(), std::move(what));
}

}  // namespace moxie::pet_window
