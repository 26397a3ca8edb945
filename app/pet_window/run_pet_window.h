#pragma once

#include <qcoro/qcorotask.h>

#include "main/app_main.h"

namespace moxie::pet_window {

// The pet window's composition root: creates its services in their fixed order and decides
// whether the library opens at start. Throws services::StateError when there is no application
// data folder; the pet window is then never shown.
QCoro::Task<> runPetWindow(platform::HostWindow& window, const app::AppEnvironment& environment);

}  // namespace moxie::pet_window
