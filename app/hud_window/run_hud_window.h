#pragma once

#include <qcoro/qcorotask.h>

#include "main/app_main.h"

namespace moxie::hud_window {

// The status panel's composition root.
QCoro::Task<> runHudWindow(platform::HostWindow& window, const app::AppEnvironment& environment);

}  // namespace moxie::hud_window
