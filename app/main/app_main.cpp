/*
 * Picks a window's start-up routine from its launch argument and awaits it, so a failure in the
 * routine passes through to the caller. An argument that matches neither name, even an empty one,
 * ends at the pet role.
 */
#include "main/app_main.h"

#include "hud_window/run_hud_window.h"
#include "main_window/run_main_window.h"
#include "pet_window/run_pet_window.h"

namespace moxie::app {

WindowRole roleForArgument(const QString& argument) {
  if (argument == QLatin1String("main_window")) return WindowRole::main;
  if (argument == QLatin1String("hud_window")) return WindowRole::hud;
  return WindowRole::pet;
}

QCoro::Task<> appMain(platform::HostWindow& window, const AppEnvironment& environment) {
  switch (roleForArgument(window.argument())) {
    case WindowRole::main:
      co_await main_window::runMainWindow(window, environment);
      break;
    case WindowRole::hud:
      co_await hud_window::runHudWindow(window, environment);
      break;
    case WindowRole::pet:
      co_await pet_window::runPetWindow(window, environment);
      break;
  }
}

}  // namespace moxie::app
