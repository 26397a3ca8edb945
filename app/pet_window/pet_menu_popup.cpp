/*
 * Shows the pet menu as one or two popups in turn and hands the choice back as a coroutine result.
 * showPetMenu awaits popUpMenu for the first level, returns a direct pick or builds the second
 * list, and awaits popUpMenu again. popUpMenu builds the QMenu, places it, and turns its signals
 * into a promise that settles with the picked value or with none.
 */
#include "pet_window/pet_menu_popup.h"

#include <map>

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>

#include "main/displays.h"
#include "moxie/platform/future.h"
#include "theme/menu_style.h"

namespace moxie::pet_window {

namespace {

using hud_window::Glyph;

// The panel's icons beside the entries; a ▸ on those that lead to a second level.
void decorate(QAction& action, const domain::MenuItem& item) {
  static const std::map<std::string, std::pair<Glyph, bool>> firstLevel{
      {"actions", {Glyph::paw, true}},  {"voices", {Glyph::speaker, true}},
      {"sizes", {Glyph::resize, true}}, {"hide", {Glyph::eyeOff, false}},
      {"open", {Glyph::home, false}},   {"quit", {Glyph::power, false}}};
  // First-level ids are the prefix plus the value: "pet-menu-sizes" goes with "sizes". An id such
  // as "pet-menu-action-stand" with the value "stand" fails this test and reaches the prefix
  // checks below.
  if (item.id == "pet-menu-" + item.value) {
    if (auto it = firstLevel.find(item.value); it != firstLevel.end()) {
      theme::setMenuGlyph(action, it->second.first);
      if (it->second.second) theme::setLeadsOn(action);
    }
  } else if (item.id.starts_with("pet-menu-action-")) {
    theme::setMenuActionIcon(action, item.value);
  } else if (item.id.starts_with("pet-menu-voice-")) {
    theme::setMenuGlyph(action, item.value == "off" ? Glyph::muted : Glyph::speaker);
  }
}

// Where `menu` opens for a click at `at`, in the work area of the screen under it.
QPoint placeFor(QMenu& menu, QPoint at, QRect avoid) {
  const auto actions = menu.actions();
  const QScreen* screen = QGuiApplication::screenAt(at);
  // A point can lie on no screen, as in a gap between monitors. Without a primary screen either,
  // or with an empty menu, the menu opens at the click itself.
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (actions.isEmpty() || !screen) return at;
  // The style affects the measurements, so it has to be applied before the size and the entries'
  // geometry are read.
  menu.ensurePolished();
  const QSize size = menu.sizeHint();
  const QRect first = menu.actionGeometry(actions.front());
  const QRect last = menu.actionGeometry(actions.back());
  // The vertical anchor is the middle of the first entry: with its top at 4 and a height of 30 it
  // is 19.
  const auto [left, top] = domain::menuPlace(
      at.x(), at.y(), size.width(), size.height(), first.top() + first.height() / 2.0, last.top(),
      app::toRect(screen->availableGeometry()), app::toRect(avoid));
  return QPoint(static_cast<int>(left), static_cast<int>(top));
}

}  // namespace

QMenu* buildMenu(QWidget& owner, const std::vector<domain::MenuItem>& items, bool ticks) {
  auto* menu = new QMenu(&owner);
  menu->setObjectName(QStringLiteral("pet-menu"));
  theme::styleMenu(*menu);
  for (const auto& item : items) {
    QAction* action = menu->addAction(QString::fromStdString(item.label));
    action->setObjectName(QString::fromStdString(item.id));
    // popUpMenu returns this string as the pick, so it has to be the value and not the label.
    action->setData(QString::fromStdString(item.value));
    decorate(*action, item);
    if (ticks) {
      action->setCheckable(true);
      action->setChecked(item.ticked);
    }
  }
  return menu;
}

QCoro::Task<std::optional<std::string>> popUpMenu(QPointer<QWidget> owner, platform::Scope& scope,
                                                  QPoint at, QRect avoid,
                                                  std::vector<domain::MenuItem> items, bool ticks) {
  if (!owner) co_return std::nullopt;
  QMenu* menu = buildMenu(*owner, items, ticks);
  // Only the menu holds the promise: a menu that goes with its owner breaks it.
  const auto result = [&] {
    // This copy ends with the lambda, leaving those in the menu's connections. Kept in the
    // coroutine itself, it would hold the promise open during the wait, and a menu destroyed with
    // its owner would never end that wait.
    platform::Promise<std::optional<std::string>> picked(scope);
    QObject::connect(menu, &QMenu::triggered, menu, [picked](QAction* action) {
      picked.resolve(action->data().toString().toStdString());
    });
    // A pick is reported after the menu hides, within the same event: "dismissed" settles after.
    QObject::connect(menu, &QMenu::aboutToHide, menu, [picked, menu, &scope] {
      // Hiding follows a pick as well, so this none is also posted after a real answer; the first
      // settlement has to stand.
      scope.post([picked] { picked.resolve(std::nullopt); });
      // The menu is still emitting its signals here, so its deletion waits for the event loop.
      menu->deleteLater();
    });
    return picked.future();
  }();
  menu->popup(placeFor(*menu, at, avoid));
  try {
    co_return co_await result;
  } catch (const platform::BrokenPromise&) {
    co_return std::nullopt;  // the menu went with its owner
  }
}

QCoro::Task<std::optional<domain::PetMenuPick>> showPetMenu(QPointer<QWidget> owner,
                                                            platform::Scope& scope, QPoint at,
                                                            QRect pet, PetMenuContent content) {
  const auto level = co_await popUpMenu(
      owner, scope, at, pet, domain::petMenuTop(!content.actions.empty(), !content.voices.empty()),
      false);
  if (!level) co_return std::nullopt;
  if (auto pick = domain::petMenuDirectPick(*level)) co_return pick;
  std::vector<domain::MenuItem> items;
  if (*level == "actions")
    items = domain::petMenuActions(content.actions, content.currentAction, content.need);
  else if (*level == "voices")
    items = domain::petMenuVoices(content.voices, content.currentVoice);
  else if (*level == "sizes")
    items = domain::petMenuSizes(content.size);
  else
    co_return std::nullopt;
  // The owner may have gone while the first popup was awaited; the QPointer is null then.
  if (!owner) co_return std::nullopt;
  const auto value = co_await popUpMenu(owner, scope, at, pet, std::move(items), true);
  if (!value) co_return std::nullopt;
  // The value does not say which list it came from, so the level goes with it.
  co_return domain::petMenuSecondPick(*level, *value);
}

}  // namespace moxie::pet_window
