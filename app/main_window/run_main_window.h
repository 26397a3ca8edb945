#pragma once

#include <qcoro/qcorotask.h>

#include "main/app_main.h"

namespace moxie::main_window {

// The library window's composition root.
QCoro::Task<> runMainWindow(platform::HostWindow& window, const app::AppEnvironment& environment);

}  // namespace moxie::main_window
