#pragma once

#include <functional>
#include <string>

#include <QAction>
#include <QMenu>

#include "hud_window/hud_icons.h"

// Popup menus in the panel's look: a rounded warm card with a soft shadow, the row under the
// pointer highlighted, a tick column, the panel's icons, and a ▸ on entries that lead to another
// level. Everything is drawn as vectors, so it stays crisp at any scale.
namespace moxie::theme {

// Gives `menu` the look. Call before it is first shown; the style goes with the menu.
void styleMenu(QMenu& menu);

// What an entry shows beside its label.
void setMenuGlyph(QAction& action, hud_window::Glyph glyph);
void setMenuActionIcon(QAction& action, const std::string& actionKey);
// The entry leads to another level of the menu: drawn with a ▸.
void setLeadsOn(QAction& action);

}  // namespace moxie::theme
