#include "main_window/run_main_window.h"

#include <QObject>

#include "moxie/platform/window_manager.h"

namespace moxie::main_window {
namespace {

// Everything the library window owns, destroyed with it in reverse order.
struct MainWindowRoot {
  explicit MainWindowRoot(platform::HostWindow& window) : windowManager(window) {}
  platform::WindowManager windowManager;
};

}  // namespace

QCoro::Task<> runMainWindow(platform::HostWindow& window, const app::AppEnvironment&) {
  auto& root = window.keep(std::make_unique<MainWindowRoot>(window));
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

  // Closing the library only hides it; the pet window decides when the app ends.
  QObject::connect(&window, &platform::HostWindow::closeRequested, &window,
                   [&manager] { manager.hide(); });
  co_return;
}

}  // namespace moxie::main_window
