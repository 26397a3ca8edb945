#include "main_window/run_main_window.h"

#include <QObject>

#include "moxie/platform/window_manager.h"
#include "services/pet_bridges.h"
#include "services/window_channel_transport.h"

namespace moxie::main_window {
namespace {

// Everything the library window owns, destroyed with it in reverse order.
struct MainWindowRoot {
  MainWindowRoot(platform::HostWindow& window, const app::AppEnvironment& environment)
      : windowManager(window),
        petTransport(environment.windows.channels().open("moxie/pet", window.id(), window.scope())),
        petBridge(window.scope(), petTransport) {}
  platform::WindowManager windowManager;
  services::WindowChannelTransport petTransport;
  // The pet window's state and events; the library screens will use it.
  services::MainWindowBridge petBridge;
};

QCoro::Task<> closeLibrary(MainWindowRoot& root) {
  co_await root.petBridge.mainWindowClosing();
  root.windowManager.hide();
}

}  // namespace

QCoro::Task<> runMainWindow(platform::HostWindow& window, const app::AppEnvironment& environment) {
  auto& root = window.keep(std::make_unique<MainWindowRoot>(window, environment));
  root.petBridge.start();
  auto& manager = root.windowManager;

  manager.applyOptions({.size = QSize(1200, 760),
                        .minimumSize = QSize(960, 640),
                        .centred = true,
                        .transparentBackground = false,
                        .showInTaskbar = true,
                        .title = QStringLiteral("萌栖"),
                        .titleBarHidden = false});
  manager.setPreventClose(true);
  manager.waitUntilReadyToShow();
  manager.show();
  manager.focus();

  // Closing the library only hides it, once the pet window has heard of it (at most 3 s): the
  // pet window decides whether the app ends.
  QObject::connect(&window, &platform::HostWindow::closeRequested, &window,
                   [&root] { closeLibrary(root); });
  co_return;
}

}  // namespace moxie::main_window
