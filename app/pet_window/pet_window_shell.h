#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>
#include <QPointer>
#include <QRect>

#include "domain/observable.h"
#include "moxie/platform/global_hotkey.h"
#include "moxie/platform/scope.h"
#include "moxie/platform/window_manager.h"
#include "pet_window/app_exit.h"
#include "pet_window/click_through.h"
#include "pet_window/companion.h"
#include "pet_window/library_launcher.h"
#include "pet_window/pet_window_controller.h"
#include "pet_window/pet_window_screen.h"
#include "pet_window/walk_driver.h"
#include "services/autostart.h"

class QMenu;
class QSystemTrayIcon;

namespace moxie::pet_window {

// The pet window's commands and visibility: the pet menu on a right click, the tray icon and its
// menu, the global hot key Ctrl+Alt+H, and the rule that shows the window exactly when there is a
// pet, the user has not hidden it and the first run is over. Pet window thread only; lives in the
// pet window's scope.
class PetWindowShell {
 public:
  struct Inputs {
    platform::Scope& scope;
    platform::WindowManager& windowManager;
    PetWindowController& controller;
    Companion& companion;
    ClickThrough& clickThrough;
    WalkDriver& walker;
    platform::WindowMover& mover;
    DisplayQuery displays;
    LibraryLauncher& launcher;
    AppExit& appExit;
    const services::Autostart& autostart;
    const domain::Observable<bool>& firstRun;
    platform::GlobalHotKeys& hotKeys;
    std::filesystem::path trayIcon;
  };

  explicit PetWindowShell(Inputs inputs);
  ~PetWindowShell();
  PetWindowShell(const PetWindowShell&) = delete;
  PetWindowShell& operator=(const PetWindowShell&) = delete;

  // Listens, applies the visibility, sets up the tray and registers the hot key. `screen` is the
  // pet window's content, which the menu resizes and places.
  void start(PetWindowScreen& screen);

  void setHidden(bool hidden);
  bool hidden() const { return m_hidden; }
  void syncVisibility();
  // Sets the tray's icon, tool tip and menu again.
  void setUpTray();
  void onTrayItem(const std::string& key);
  // The right-click menu, `position` in window coordinates.
  QCoro::Task<> showMenu(QPoint position);
  // Room for the menu around a small pet: the bounds before, none when nothing changed.
  std::optional<QRect> growForMenu();
  // Quit steps: the tray icon goes; the hot key is released.
  void removeTray();
  void releaseHotKeys();

  QSystemTrayIcon* tray() const { return m_tray.get(); }

 private:
  QCoro::Task<> open();

  Inputs m_inputs;
  QPointer<PetWindowScreen> m_screen;
  bool m_hidden = false;
  std::optional<bool> m_appliedVisible;
  std::optional<std::string> m_lastShownPetId;
  bool m_autostartOn = false;
  // Whether the tray menu was built with a pet to hide or show.
  bool m_trayHasPet = false;
  std::unique_ptr<QSystemTrayIcon> m_tray;
  std::unique_ptr<QMenu> m_trayMenu;
  PetWindowController::Subscription m_controllerSubscription = 0;
  domain::Observable<bool>::Subscription m_firstRunSubscription = 0;
  bool m_started = false;
};

}  // namespace moxie::pet_window
