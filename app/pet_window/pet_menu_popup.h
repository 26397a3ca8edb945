#pragma once

#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>
#include <QMenu>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include "domain/pet_menu.h"
#include "moxie/platform/scope.h"

namespace moxie::pet_window {

// What the pet menu shows.
struct PetMenuContent {
  std::vector<std::string> actions;
  std::optional<std::string> currentAction;
  // The open need, which names the feed action.
  std::optional<domain::NeedKind> need;
  domain::PetSize size = domain::PetSize::large;
  std::optional<std::string> currentVoice;
  std::vector<domain::PetVoice> voices;
};

// The popup menu of `items`, owned by `owner`, in the panel's look. With `ticks`, a column of
// check marks.
QMenu* buildMenu(QWidget& owner, const std::vector<domain::MenuItem>& items, bool ticks);

// One popup menu of `items` for a click at the desktop position `at`, owned by `owner`, placed
// as `domain::menuPlace` places it beside `avoid`: the value picked, or none when it was dismissed
// or its owner went. With `ticks`, a column of check marks.
QCoro::Task<std::optional<std::string>> popUpMenu(QPointer<QWidget> owner, platform::Scope& scope,
                                                  QPoint at, QRect avoid,
                                                  std::vector<domain::MenuItem> items, bool ticks);

// The pet menu for a click at `at` on the pet standing in `pet`: its first level, then for "动作",
// "声音" and "大小" a second popup at the same place. None when dismissed.
QCoro::Task<std::optional<domain::PetMenuPick>> showPetMenu(QPointer<QWidget> owner,
                                                            platform::Scope& scope, QPoint at,
                                                            QRect pet, PetMenuContent content);

}  // namespace moxie::pet_window
