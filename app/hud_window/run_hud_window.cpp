#include "hud_window/run_hud_window.h"

#include "moxie/platform/window_manager.h"

namespace moxie::hud_window {
namespace {

struct HudWindowRoot {
  explicit HudWindowRoot(platform::HostWindow& window) : windowManager(window) {}
  platform::WindowManager windowManager;
};

}  // namespace

QCoro::Task<> runHudWindow(platform::HostWindow& window, const app::AppEnvironment&) {
  auto& root = window.keep(std::make_unique<HudWindowRoot>(window));
  auto& manager = root.windowManager;

  manager.applyOptions({.size = QSize(440, 250),
                        .minimumSize = std::nullopt,
                        .centred = false,
                        .transparentBackground = true,
                        .showInTaskbar = false,
                        .title = QStringLiteral("moxie hud"),
                        .titleBarHidden = true});
  manager.setFrameless(true);
  manager.setAlwaysOnTop(true);
  manager.setHasShadow(false);
  manager.setResizable(false);
  manager.setShowWithoutActivating(true);
  manager.waitUntilReadyToShow();
  // Shown only when the pet window asks for the panel.
  co_return;
}

}  // namespace moxie::hud_window
