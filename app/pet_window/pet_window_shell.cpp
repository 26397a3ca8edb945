/*
 * Decides when the pet window is visible and carries out what the user picks from the tray, the
 * hot key or the pet menu. Controller and first-run changes and setHidden() all end in
 * syncVisibility(), which compares the wanted state with the last applied one and touches the
 * window only when they differ. The tray menu is a snapshot of the hidden, autostart and has-pet
 * flags, so it is rebuilt when one of them changes. Nothing is subscribed before start(), and once
 * quitting has begun commands and visibility changes are ignored.
 */
#include "pet_window/pet_window_shell.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "domain/library.h"
#include "pet_window/pet_menu_popup.h"
#include "pet_window/unattended.h"
#include "services/log.h"
#include "theme/menu_style.h"

namespace moxie::pet_window {
PetWindowShell::PetWindowShell(Inputs inputs) : m_inputs(std::move(inputs)) {
  // Read once. From then on onTrayItem() flips this copy, hands it to autostart, and the tray menu
  // shows it.
  m_autostartOn = m_inputs.autostart.wanted();
}

PetWindowShell::~PetWindowShell() {
  // Without start() there are no subscriptions, and the ids still hold their initial 0.
  if (!m_started) return;
  m_inputs.controller.unsubscribe(m_controllerSubscription);
  m_inputs.firstRun.unsubscribe(m_firstRunSubscription);
}

void PetWindowShell::start(PetWindowScreen& screen) {
  m_screen = &screen;
  m_started = true;
  m_controllerSubscription = m_inputs.controller.subscribe([this] { syncVisibility(); });
  m_firstRunSubscription = m_inputs.firstRun.subscribe([this](bool) { syncVisibility(); });
  // Runs before the tray exists, so its tray rebuild is skipped and setUpTray() builds the menu
  // once. m_appliedVisible is still empty, so this first call shows or hides the window whatever
  // the result, unless the app is quitting.
  syncVisibility();
  setUpTray();
  try {
    m_inputs.hotKeys.registerCtrlAlt('h', [this] { setHidden(!m_hidden); });
  } catch (const std::exception& error) {
    log::line(log::petWindow(), std::string("hotkey Ctrl+Alt+H not registered: ") + error.what());
  }
}

void PetWindowShell::setHidden(bool hidden) {
  if (hidden == m_hidden || m_inputs.appExit.quitting()) return;
  // Changed before both calls below: syncVisibility() derives the visibility from it, and the
  // tray's toggle entry takes its label state and glyph from it.
  m_hidden = hidden;
  syncVisibility();
  setUpTray();
}

void PetWindowShell::syncVisibility() {
  // Quitting hides the window for good.
  if (m_inputs.appExit.quitting()) return;
  const auto* pet = m_inputs.controller.currentPet();
  const std::optional<std::string> id = pet ? std::optional(pet->id) : std::nullopt;
  // Counts as a change only when both ids are known. After "a", having no pet keeps "a"
  // remembered, so "a" again is no change but "b" is.
  const bool changed = m_lastShownPetId && id && *m_lastShownPetId != *id;
  // Stored before setHidden(false) below comes back into this method; the second pass then finds
  // no change and goes on to show the window.
  if (id) m_lastShownPetId = id;
  // Another pet brings a hidden pet back.
  if (m_hidden && changed) return setHidden(false);
  // The tray's hide/show entry is there only with a pet.
  if (m_tray && (pet != nullptr) != m_trayHasPet) setUpTray();
  const bool visible = pet && !m_hidden && !m_inputs.firstRun.value();
  // A pet not on screen, hidden by the user or not yet shown, neither roams nor speaks.
  m_inputs.companion.setHidden(!visible);
  if (m_appliedVisible == visible) return;
  m_appliedVisible = visible;
  if (visible)
    m_inputs.windowManager.show();
  else
    m_inputs.windowManager.hide();
}

void PetWindowShell::setUpTray() {
  // The icon and its click handler are made once; later calls only refresh the icon, tool tip and
  // menu.
  if (!m_tray) {
    m_tray = std::make_unique<QSystemTrayIcon>();
    QObject::connect(m_tray.get(), &QSystemTrayIcon::activated, m_tray.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::Trigger)
                         unattended(open(), "opening the library");
                     });
  }
  m_tray->setIcon(QIcon(QString::fromStdString(m_inputs.trayIcon.string())));
  m_tray->setToolTip(QStringLiteral("萌栖"));
  // Rebuilt whole; the old menu goes once the new one is in place.
  auto menu = std::make_unique<QMenu>();
  menu->setObjectName(QStringLiteral("tray-menu"));
  theme::styleMenu(*menu);
  m_trayHasPet = m_inputs.controller.currentPet() != nullptr;
  for (const auto& item : domain::trayMenu(m_hidden, m_autostartOn, m_trayHasPet)) {
    // An item with an empty key stands for a separator.
    if (item.key.empty()) {
      menu->addSeparator()->setEnabled(false);
      continue;
    }
    QAction* action = menu->addAction(QString::fromStdString(item.label));
    action->setObjectName(QString::fromStdString("tray-" + item.key));
    action->setCheckable(item.checkbox);
    action->setChecked(item.checked);
    action->setEnabled(item.enabled);
    if (item.key == "open") theme::setMenuGlyph(*action, hud_window::Glyph::home);
    if (item.key == "toggle")
      theme::setMenuGlyph(*action, m_hidden ? hud_window::Glyph::eye : hud_window::Glyph::eyeOff);
    if (item.key == "quit") theme::setMenuGlyph(*action, hud_window::Glyph::power);
    // Posted: the menu may be rebuilt (and this action deleted) by what the item does.
    QObject::connect(action, &QAction::triggered, action, [this, key = item.key] {
      m_inputs.scope.post([this, key] { onTrayItem(key); });
    });
  }
  m_tray->setContextMenu(menu.get());
  m_trayMenu = std::move(menu);
  if (!m_tray->isVisible()) m_tray->show();
}

void PetWindowShell::onTrayItem(const std::string& key) {
  // Menu items arrive through a post, so quitting may have begun between the click and this call.
  if (m_inputs.appExit.quitting()) return;
  if (key == "open") {
    unattended(open(), "opening the library");
  } else if (key == "toggle") {
    // The pet may have gone since the menu was built.
    if (m_inputs.controller.currentPet()) setHidden(!m_hidden);
  } else if (key == "autostart") {
    m_autostartOn = !m_autostartOn;
    m_inputs.autostart.choose(m_autostartOn);
    // Rebuilt so that the checkbox shows the new choice.
    setUpTray();
  } else if (key == "quit") {
    unattended(m_inputs.appExit.quit(), "quit");
  }
}

QCoro::Task<> PetWindowShell::open() {
  co_await m_inputs.launcher.open();
}

void PetWindowShell::removeTray() {
  if (m_tray) m_tray->hide();
  // The icon goes before the menu it points to, since QSystemTrayIcon does not own its context
  // menu.
  m_tray.reset();
  m_trayMenu.reset();
}

void PetWindowShell::releaseHotKeys() {
  m_inputs.hotKeys.unregisterAll();
}

std::optional<QRect> PetWindowShell::growForMenu() {
  try {
    // A pet with a side of 360 or more is left alone: its window is neither grown nor its walk
    // stopped.
    if (!m_screen || domain::sideOf(m_screen->size()) >= 360) return std::nullopt;
    m_inputs.walker.stop();
    const QRect bounds = m_inputs.mover.bounds();
    const auto grown = app::toQRect(
        domain::menuRoomFor(app::toRect(bounds), displayWorkArea(m_inputs.displays, bounds)));
    if (!m_screen) return std::nullopt;
    // The offset keeps the pet still on the desktop while the window grows around it: from (500,
    // 600) to a grown origin of (400, 450) it is drawn at (100, 150).
    m_screen->place(grown, bounds.topLeft() - grown.topLeft());
    return bounds;
  } catch (const std::exception& error) {
    log::line(log::petWindow(), std::string("making room for the menu failed: ") + error.what());
    return std::nullopt;
  }
}

QCoro::Task<> PetWindowShell::showMenu(QPoint position) {
  if (m_inputs.appExit.quitting()) co_return;
  auto& clickThrough = m_inputs.clickThrough;
  clickThrough.hold();
  // The panel goes first: the menu would open over it.
  m_inputs.companion.menuOpened();
  // Read before the window grows, because position is relative to this origin: a click at (20, 30)
  // in a window at (500, 600) is (520, 630) on the desktop.
  const QRect petBounds = m_inputs.mover.bounds();
  const QPoint origin = petBounds.topLeft();
  const auto bounds = growForMenu();
  if (!m_screen) {
    m_inputs.companion.menuClosed();
    clickThrough.release();
    co_return;
  }
  const auto* pet = m_inputs.controller.currentPet();
  const std::optional<std::string> petId = pet ? std::optional(pet->id) : std::nullopt;
  PetMenuContent content{.actions = pet ? pet->actions : std::vector<std::string>{},
                         .currentAction = m_inputs.controller.currentAction(),
                         .need = m_inputs.companion.openNeed()
                                     ? std::optional(m_inputs.companion.openNeed()->slot.kind)
                                     : std::nullopt,
                         .size = m_screen->size(),
                         .currentVoice = m_inputs.companion.currentVoice(),
                         .voices = m_inputs.companion.availableVoices()};
  std::optional<domain::PetMenuPick> pick;
  try {
    // The click's place on the desktop, wherever the grown window now starts.
    pick = co_await showPetMenu(m_screen.data(), m_inputs.scope, origin + position, petBounds,
                                std::move(content));
  } catch (const std::exception& error) {
    log::line(log::petWindow(), std::string("pet menu failed: ") + error.what());
  }
  // Only a window that was grown is put back; the empty offset makes the pet fill it again.
  if (bounds && m_screen) m_screen->place(*bounds, std::nullopt);
  m_inputs.companion.menuClosed();
  clickThrough.release();
  if (!pick || m_inputs.appExit.quitting()) co_return;
  // An action or a voice belongs to the pet the menu was opened for.
  const auto* now = m_inputs.controller.currentPet();
  // The pet can change while the menu is open. Opened for "a" with "b" now current, an action or
  // voice is dropped, while size, hide, library and quit still apply. No pet both times counts as
  // the same.
  const bool samePet = now ? petId == now->id : !petId;
  if (!samePet && (std::holds_alternative<domain::PetMenuAction>(*pick) ||
                   std::holds_alternative<domain::PetMenuVoice>(*pick)))
    co_return;
  std::visit(
      [this](const auto& chosen) {
        using Kind = std::decay_t<decltype(chosen)>;
        if constexpr (std::is_same_v<Kind, domain::PetMenuAction>) {
          m_inputs.companion.userAction(chosen.key);
        } else if constexpr (std::is_same_v<Kind, domain::PetMenuVoice>) {
          try {
            m_inputs.companion.chooseVoice(chosen.voice);
          } catch (const std::exception& error) {
            log::line(log::voice(), std::string("choosing a voice failed: ") + error.what());
          }
        } else if constexpr (std::is_same_v<Kind, domain::PetMenuSize>) {
          if (m_screen) m_screen->resize(chosen.size);
        } else if constexpr (std::is_same_v<Kind, domain::PetMenuHide>) {
          setHidden(true);
        } else if constexpr (std::is_same_v<Kind, domain::PetMenuOpenLibrary>) {
          unattended(open(), "opening the library");
        } else {
          // Whatever alternative is not named above ends here, so a new kind of pick without its
          // own branch would quit the app.
          unattended(m_inputs.appExit.quit(), "quit");
        }
      },
      *pick);
}

}  // namespace moxie::pet_window
