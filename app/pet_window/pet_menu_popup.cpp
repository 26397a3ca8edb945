#include "pet_window/pet_menu_popup.h"

#include <QAction>
#include <QMenu>

#include "moxie/platform/future.h"

namespace moxie::pet_window {

QCoro::Task<std::optional<std::string>> popUpMenu(QPointer<QWidget> owner, platform::Scope& scope,
                                                  QPoint at, std::vector<domain::MenuItem> items,
                                                  bool ticks) {
  if (!owner) co_return std::nullopt;
  auto* menu = new QMenu(owner);
  menu->setObjectName(QStringLiteral("pet-menu"));
  menu->setStyleSheet(QStringLiteral("QMenu::item { min-height: 36px; padding: 0 28px 0 8px; }"));
  for (const auto& item : items) {
    QAction* action = menu->addAction(QString::fromStdString(item.label));
    action->setObjectName(QString::fromStdString(item.id));
    action->setData(QString::fromStdString(item.value));
    if (ticks) {
      action->setCheckable(true);
      action->setChecked(item.ticked);
    }
  }
  // Only the menu holds the promise: a menu that goes with its owner breaks it.
  const auto result = [&] {
    platform::Promise<std::optional<std::string>> picked(scope);
    QObject::connect(menu, &QMenu::triggered, menu, [picked](QAction* action) {
      picked.resolve(action->data().toString().toStdString());
    });
    // A pick is reported after the menu hides, within the same event: "dismissed" settles after.
    QObject::connect(menu, &QMenu::aboutToHide, menu, [picked, menu, &scope] {
      scope.post([picked] { picked.resolve(std::nullopt); });
      menu->deleteLater();
    });
    return picked.future();
  }();
  menu->popup(at);
  try {
    co_return co_await result;
  } catch (const platform::BrokenPromise&) {
    co_return std::nullopt;  // the menu went with its owner
  }
}

QCoro::Task<std::optional<domain::PetMenuPick>> showPetMenu(QPointer<QWidget> owner,
                                                            platform::Scope& scope, QPoint at,
                                                            PetMenuContent content) {
  const auto level = co_await popUpMenu(
      owner, scope, at, domain::petMenuTop(!content.actions.empty(), !content.voices.empty()),
      false);
  if (!level) co_return std::nullopt;
  if (auto pick = domain::petMenuDirectPick(*level)) co_return pick;
  std::vector<domain::MenuItem> items;
  if (*level == "actions")
    items = domain::petMenuActions(content.actions, content.currentAction);
  else if (*level == "voices")
    items = domain::petMenuVoices(content.voices, content.currentVoice);
  else if (*level == "sizes")
    items = domain::petMenuSizes(content.size);
  else
    co_return std::nullopt;
  if (!owner) co_return std::nullopt;
  const auto value = co_await popUpMenu(owner, scope, at, std::move(items), true);
  if (!value) co_return std::nullopt;
  co_return domain::petMenuSecondPick(*level, *value);
}

}  // namespace moxie::pet_window
