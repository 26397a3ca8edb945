#pragma once

#include <filesystem>

#include <QString>

#include <qcoro/qcorotask.h>

#include "moxie/platform/multi_window.h"
#include "moxie/platform/time.h"
#include "services/app_data.h"

namespace moxie::app {

// What every window's start-up receives from the host besides its own window (whose scope is what
// its services schedule on). Outlives every window.
struct AppEnvironment {
  platform::MultiWindow& windows;
  platform::Clock& clock;
  std::filesystem::path executableFolder;
  // The process environment (APPDATA, XDG_DATA_HOME, HOME).
  services::EnvironmentLookup environment;
};

enum class WindowRole { pet, main, hud };

// "main_window" and "hud_window" name their roles; anything else is the pet window.
WindowRole roleForArgument(const QString& argument);

// The entry point of every window: runs the start-up routine of the window's role.
QCoro::Task<> appMain(platform::HostWindow& window, const AppEnvironment& environment);

}  // namespace moxie::app
