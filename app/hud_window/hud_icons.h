#pragma once

#include <string_view>

#include <QColor>
#include <QPainter>
#include <QRectF>

namespace moxie::hud_window {

// The panel's icons, drawn as vector shapes into `box` (a square is best), so that they stay crisp
// at any scale. Unknown keys get a sparkle.
void drawActionIcon(QPainter& painter, std::string_view key, const QRectF& box,
                    const QColor& colour);

enum class Glyph {
  paw,
  speaker,
  muted,
  close,
  home,
  heart,
  person,
  power,
  arrowRight,
  chevronDown,
  back,
  phone,
  lock,
  party,
  check,
  camera,
  crown,
  info,
  chevronRight,
  eye,
  eyeOff,
  resize
};
void drawGlyph(QPainter& painter, Glyph glyph, const QRectF& box, const QColor& colour);

}  // namespace moxie::hud_window
