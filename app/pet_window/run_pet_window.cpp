#include "pet_window/run_pet_window.h"

#include "domain/library.h"
#include "domain/observable.h"
#include "moxie/platform/window_manager.h"
#include "pet_window/library_launcher.h"
#include "services/app_data.h"
#include "services/first_run.h"
#include "services/log.h"
#include "services/pet_library.h"
#include "services/pet_size_store.h"
#include "services/settings_store.h"

namespace moxie::pet_window {
namespace {

WindowOperations windowOperations(platform::MultiWindow& windows) {
  return {
      .create = [&windows](QString argument, bool visible) -> QCoro::Task<WindowId> {
        co_return windows.createWindow(argument, visible);
      },
      .list = [&windows]() -> QCoro::Task<std::vector<WindowId>> { co_return windows.ids(); },
      .show = [&windows](WindowId id) -> QCoro::Task<> {
        windows.show(id);
        co_return;
      },
      .hide = [&windows](WindowId id) -> QCoro::Task<> {
        windows.hide(id);
        co_return;
      },
  };
}

// Everything the pet window owns, in creation order; destroyed with the window in reverse order.
struct PetWindowRoot {
  PetWindowRoot(platform::HostWindow& window, platform::MultiWindow& windows,
                const std::filesystem::path& appData, const std::filesystem::path& executableFolder)
      : petSizeStore(appData),
        petSize(petSizeStore.load()),
        windowManager(window),
        launcher(window.scope(), windowOperations(windows)),
        library(services::builtinPetsRoot(executableFolder), services::customPetsRoot(appData)),
        settings(appData) {}

  services::PetSizeStore petSizeStore;
  domain::PetSize petSize;
  platform::WindowManager windowManager;
  LibraryLauncher launcher;
  services::PetLibrary library;
  services::SettingsStore settings;
  domain::Observable<bool> firstRun{false};
};

// The pet the stored state names, when it was scanned and is complete on disk.
bool hasCurrentPet(services::PetLibrary& library, services::SettingsStore& settings) {
  const auto state = settings.load();
  if (!state.currentPetId()) return false;
  for (const auto& pet : library.scan())
    if (pet.id == *state.currentPetId()) return services::isComplete(pet);
  return false;
}

}  // namespace

QCoro::Task<> runPetWindow(platform::HostWindow& window, const app::AppEnvironment& environment) {
  const auto appData = services::appDataRoot(environment.environment);
  auto& root = window.keep(std::make_unique<PetWindowRoot>(window, environment.windows, appData,
                                                           environment.executableFolder));
  const int side = domain::sideOf(root.petSize);

  auto& manager = root.windowManager;
  manager.applyOptions({.size = QSize(side, side),
                        .minimumSize = std::nullopt,
                        .centred = false,
                        .transparentBackground = true,
                        .showInTaskbar = false,
                        .title = QStringLiteral("moxie pet"),
                        .titleBarHidden = true});
  manager.setFrameless(true);
  manager.setAlwaysOnTop(true);
  manager.setHasShadow(false);
  manager.setPreventClose(true);
  manager.waitUntilReadyToShow();

  root.firstRun.set(services::takeFirstRunMark(environment.executableFolder, appData));

  try {
    environment.windows.createWindow(QStringLiteral("hud_window"), false);
  } catch (const std::exception& error) {
    log::line(log::hud(), std::string("panel window failed: ") + error.what());
  }

  if (!hasCurrentPet(root.library, root.settings) || root.firstRun.value())
    co_await root.launcher.open();
}

}  // namespace moxie::pet_window
