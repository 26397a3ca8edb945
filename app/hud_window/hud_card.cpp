/*
 * Lays out, paints and handles the mouse for the status card. A view arrives through setView,
 * which drops stale pointer state, reloads the cover only when its path changes and asks for a
 * repaint. The layout is kept nowhere: layout() measures the texts and layOutHud works the
 * rectangles out anew for each paint and each hit test, so what is drawn and what can be pressed
 * agree. Mouse events turn a point into a target number, kept as hovered and pressed, and
 * paintEvent reads both. A signal goes out only when press and release meet on the same target.
 */
#include "hud_window/hud_card.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "domain/pet.h"
#include "hud_window/hud_icons.h"
#include "theme/palette.h"

namespace moxie::hud_window {

namespace {

constexpr double kPadding = 14;
constexpr double kGap = 8;

using theme::kAccent;
using theme::kInk;
using theme::kMuted;
const QColor kIntimacy(0xf0, 0x62, 0x92);
const QColor kSatiety(0xff, 0x9f, 0x2e);
const QColor kHealth(0x4c, 0xb8, 0x6a);

QFont cardFont(double points, QFont::Weight weight = QFont::Normal) {
  QFont f;
  f.setPointSizeF(points);
  f.setWeight(weight);
  return f;
}

QPainterPath rounded(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

// One statistic tile; `value` is a percentage, printed as it is and clamped only for the bar.
struct Stat {
  QString label;
  int value;
  QColor colour;
};

// Both layOutHud and paintEvent take their tiles from here, so tile i in the layout belongs to
// statistic i in the painting. A view without satiety gives two entries, and the tiles widen to
// fill the row.
std::vector<Stat> statsOf(const domain::HudView& view) {
  std::vector<Stat> stats{{QStringLiteral("亲密度"), view.intimacy, kIntimacy}};
  if (view.satiety) stats.push_back({QStringLiteral("饱食度"), *view.satiety, kSatiety});
  stats.push_back({QStringLiteral("健康度"), view.health, kHealth});
  return stats;
}

// Names the present state, not what a press would do. layout() measures this same text to size the
// switch, so a longer wording makes the switch wider and leaves less room for the name.
QString voiceText(bool on) {
  return on ? QStringLiteral("声音开") : QStringLiteral("已静音");
}

}  // namespace

QString hudButtonLabel(const std::string& key, std::optional<domain::NeedKind> need) {
  // The same names as the pet menu's, so that an action is called one thing everywhere.
  return QString::fromStdString(domain::actionLabel(key, need));
}

// Works on numbers alone: the caller measures the texts, so no font or widget is needed here.
// Taking a size of 360 × 240 as an example, the card spans 3 to 357 across and 2 to 236 down, and
// `inner` 17 to 343 and 16 to 222.
HudLayout layOutHud(const domain::HudView& view, QSizeF size, double nameWidth, double voiceWidth) {
  HudLayout layout;
  // A little room around the card for its shadow.
  layout.card = QRectF(QPointF(0, 0), size).adjusted(3, 2, -3, -4);
  const QRectF inner = layout.card.adjusted(kPadding, kPadding, -kPadding, -kPadding);

  layout.avatar = QRectF(inner.left(), inner.top(), 44, 44);
  // The header is placed from both ends: the avatar from the left, the close button and then the
  // days box from the right, and the texts get what lies between. At width 360 the close button
  // starts at 319, the days box at 217, and the texts run from 71 to 209.
  layout.close = QRectF(inner.right() - 24, inner.top() - 4, 24, 24);
  layout.days = QRectF(layout.close.left() - 6 - 96, inner.top(), 96, 42);
  const double textLeft = layout.avatar.right() + 10;
  const double textRight = layout.days.left() - 8;
  const double switchRoom = view.voiceOn ? voiceWidth + 8 : 0;
  // The switch's room is taken off before the name is measured against the rest, so a long name
  // gives way and not the switch. With 138 pixels of text room and a switch 66 wide, 64 are left
  // for the name; a narrow card gives 0 rather than a negative width.
  const double nameRoom = std::max(0.0, textRight - textLeft - switchRoom);
  layout.name = QRectF(textLeft, inner.top() - 2, std::min(nameWidth, nameRoom), 26);
  // The switch follows the name's actual end, so it moves left beside a short name. In the example
  // a name wanting 100 is cut to 64, and the switch runs from 143 to 209, just up to the text's
  // right edge.
  if (view.voiceOn) layout.voice = QRectF(layout.name.right() + 8, inner.top() + 2, voiceWidth, 20);
  layout.status = QRectF(textLeft, inner.top() + 25, textRight - textLeft, 19);

  const auto stats = statsOf(view);
  const double tileTop = layout.avatar.bottom() + 10;
  const double tileHeight = 48;
  // The gaps lie only between tiles, one fewer than there are tiles: an inner width of 326 gives
  // three tiles of 103.3 or two of 159. statsOf returns at least two entries, so the divisor is
  // not zero.
  const double tileWidth = (inner.width() - kGap * double(stats.size() - 1)) / double(stats.size());
  for (size_t i = 0; i < stats.size(); ++i)
    layout.tiles.emplace_back(inner.left() + double(i) * (tileWidth + kGap), tileTop, tileWidth,
                              tileHeight);

  const size_t count = view.buttons.size();
  const double top = tileTop + tileHeight + 10;
  const double room = inner.bottom() - top;
  layout.compact = count > 4;
  // Must come before the grid is worked out: without buttons `columns` would be 0 and the row
  // count would divide by it.
  if (count == 0) return layout;
  const size_t columns = layout.compact ? 4 : count;
  // Rounds up, so a part-filled last row counts: 5 buttons in 4 columns make (5 + 3) / 4 = 2 rows.
  // Outside the compact form the columns equal the count and this is 1.
  const size_t rows = (count + columns - 1) / columns;
  const double gap = layout.compact ? 6 : kGap;
  const double width = (inner.width() - gap * double(columns - 1)) / double(columns);
  const double height =
      layout.compact ? std::min(34.0, (room - gap * double(rows - 1)) / double(rows)) : room;
  // Fills the grid row by row in the view's order. Hit testing and painting use the position in
  // this list as the button's index, so the order must stay that of `view.buttons`.
  for (size_t i = 0; i < count; ++i) {
    const double row = double(i / columns), column = double(i % columns);
    layout.buttons.emplace_back(inner.left() + column * (width + gap), top + row * (height + gap),
                                width, height);
  }
  return layout;
}

// Without mouse tracking Qt sends move events only while a button is held, and nothing would light
// up under a hovering pointer.
HudCard::HudCard(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_NoSystemBackground);
  setMouseTracking(true);
}

// The old and new views are compared piece by piece before the new one is moved in; moving it
// earlier would leave nothing to compare. An equal view returns at once and costs no repaint.
void HudCard::setView(std::optional<domain::HudView> view) {
  if (view == m_view) return;
  // A press belongs to the buttons it was made on.
  if (!view || !m_view || view->buttons != m_view->buttons) m_pressed = m_hovered = none;
  if (!view || !m_view || view->cover != m_view->cover)
    m_avatar = view ? QImage(QString::fromStdString(view->cover)) : QImage();
  m_view = std::move(view);
  update();
}

// The fonts here must match those paintEvent uses for the name and the switch, or the texts no
// longer fit their boxes. An empty layout is returned without a view.
HudLayout HudCard::layout() const {
  if (!m_view) return {};
  const QFontMetricsF name(cardFont(18, QFont::Bold));
  const QFontMetricsF small(cardFont(10, QFont::Medium));
  // Left margin, icon, gap, text and right margin. paintEvent starts the text 25 pixels in and
  // ends it 6 before the edge, which leaves it 5 pixels more than its measured width.
  const double voiceWidth =
      m_view->voiceOn ? 8 + 14 + 4 + small.horizontalAdvance(voiceText(*m_view->voiceOn)) + 10 : 0;
  return layOutHud(*m_view, size(),
                   std::ceil(name.horizontalAdvance(QString::fromStdString(m_view->name))) + 1,
                   std::ceil(voiceWidth));
}

// Gives a button's index from 0 up, or one of the negative Target values for the rest, so a single
// int can hold either. Disabled buttons are reported too; painting and release check `enabled`
// themselves.
int HudCard::targetAt(QPointF point) const {
  if (!m_view) return none;
  const HudLayout parts = layout();
  if (parts.close.contains(point)) return close;
  if (parts.voice && parts.voice->contains(point)) return voice;
  for (size_t i = 0; i < parts.buttons.size(); ++i)
    if (parts.buttons[i].contains(point)) return int(i);
  return none;
}

void HudCard::setHovered(int target) {
  if (target == m_hovered) return;
  m_hovered = target;
  update();
}

void HudCard::mouseMoveEvent(QMouseEvent* event) {
  setHovered(targetAt(event->position()));
}

// A press with another mouse button stores `none`, which also cancels a left press still under
// way.
void HudCard::mousePressEvent(QMouseEvent* event) {
  m_pressed = event->button() == Qt::LeftButton ? targetAt(event->position()) : int(none);
  update();
}

void HudCard::mouseReleaseEvent(QMouseEvent* event) {
  // The press is taken and cleared first, so it is over whatever the release leads to, and a
  // handler of the signals below finds no press pending.
  const int pressed = std::exchange(m_pressed, int(none));
  update();
  if (event->button() != Qt::LeftButton || pressed == none ||
      targetAt(event->position()) != pressed || !m_view)
    return;
  if (pressed == close) {
    emit closePressed();
  } else if (pressed == voice) {
    emit actionPressed(QStringLiteral("voiceToggle"));
  } else {
    // The index is in range: targetAt has just returned the same number for the current view. The
    // key is copied into a QString before the signal goes out, and nothing here uses the reference
    // afterwards, so a handler may replace the view.
    const std::string& key = m_view->buttons[size_t(pressed)];
    // A button that cannot be pressed now sends nothing.
    if (m_view->enabled.contains(key)) emit actionPressed(QString::fromStdString(key));
  }
}

void HudCard::enterEvent(QEnterEvent*) {
  emit hoverChanged(true);
}

void HudCard::leaveEvent(QEvent*) {
  setHovered(none);
  // A press does not survive the pointer leaving, so coming back and releasing sends nothing. It
  // needs no repaint of its own, as a button looks pressed only while it is also hovered.
  m_pressed = none;
  emit hoverChanged(false);
}

void HudCard::paintEvent(QPaintEvent*) {
  if (!m_view) return;
  const domain::HudView& view = *m_view;
  const HudLayout parts = layout();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);

  // A soft shadow, then the card.
  for (int i = 3; i >= 1; --i)
    p.fillPath(rounded(parts.card.translated(0, 1.5).adjusted(-i, -i + 1, i, i), 18 + i),
               QColor(60, 20, 40, 10));
  QLinearGradient paper(parts.card.topLeft(), parts.card.bottomLeft());
  paper.setColorAt(0, QColor(255, 255, 255, 250));
  paper.setColorAt(1, QColor(0xff, 0xf5, 0xf8, 250));
  p.fillPath(rounded(parts.card, 18), paper);
  p.setPen(QPen(QColor(0xf3, 0xd3, 0xdc), 1));
  p.drawPath(rounded(parts.card.adjusted(0.5, 0.5, -0.5, -0.5), 18));

  // Avatar: the cover cut to a circle, or a paw.
  QPainterPath circle;
  circle.addEllipse(parts.avatar);
  p.fillPath(circle, QColor(0xfd, 0xe7, 0xee));
  if (!m_avatar.isNull()) {
    p.save();
    p.setClipPath(circle);
    // The cover is scaled to fill the circle's square and its overhang is clipped: 300 × 200
    // becomes 66 × 44, centred, losing 11 pixels on each side.
    const QSizeF cover =
        QSizeF(m_avatar.size()).scaled(parts.avatar.size(), Qt::KeepAspectRatioByExpanding);
    p.drawImage(QRectF(parts.avatar.center() - QPointF(cover.width(), cover.height()) / 2, cover),
                m_avatar);
    // Lifts the circular clip; without this the rest of the card would be cut to the avatar.
    p.restore();
  } else {
    drawGlyph(p, Glyph::paw, parts.avatar.adjusted(10, 10, -10, -10), kAccent);
  }
  // Drawn after the picture so that it covers the clipped rim. The inset of 1 is half the pen's
  // width, which keeps the ring inside the avatar's box.
  p.setPen(QPen(QColor(0xf7, 0xc6, 0xd3), 2));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(parts.avatar.adjusted(1, 1, -1, -1));

  // Name, voice switch and status.
  p.setFont(cardFont(18, QFont::Bold));
  p.setPen(kInk);
  const QString name = QString::fromStdString(view.name);
  p.drawText(parts.name, Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetricsF(p.font()).elidedText(name, Qt::ElideRight, parts.name.width()));
  if (parts.voice) {
    const bool on = *view.voiceOn;
    const bool hot = m_hovered == voice;
    p.fillPath(rounded(*parts.voice, 10), on ? QColor(0xfd, 0xe4, 0xec, hot ? 255 : 200)
                                             : QColor(0xee, 0xea, 0xec, hot ? 255 : 200));
    const QRectF icon(parts.voice->left() + 7, parts.voice->top() + 3, 14, 14);
    drawGlyph(p, on ? Glyph::speaker : Glyph::muted, icon, on ? kAccent : kMuted);
    p.setFont(cardFont(10, QFont::Medium));
    p.setPen(on ? kAccent.darker(115) : kMuted);
    p.drawText(parts.voice->adjusted(25, 0, -6, 0), Qt::AlignLeft | Qt::AlignVCenter,
               voiceText(on));
  }
  p.setFont(cardFont(12));
  p.setPen(kMuted);
  p.drawText(parts.status, Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetricsF(p.font()).elidedText(QString::fromStdString(view.status), Qt::ElideRight,
                                                parts.status.width()));

  // Days together and today's interactions.
  p.fillPath(rounded(parts.days, 10), QColor(0xff, 0xf1, 0xe4));
  p.setFont(cardFont(10, QFont::Medium));
  p.setPen(QColor(0xa0, 0x6a, 0x3c));
  const QRectF upper(parts.days.left(), parts.days.top() + 3, parts.days.width(), 18);
  p.drawText(upper, Qt::AlignCenter, QStringLiteral("陪伴 %1 天").arg(view.companionDays));
  p.drawText(upper.translated(0, 18), Qt::AlignCenter,
             QStringLiteral("今日互动 %1 次").arg(view.todayInteractions));

  // Close.
  if (m_hovered == close) {
    QPainterPath hot;
    hot.addEllipse(parts.close);
    p.fillPath(hot, QColor(0xf6, 0xe3, 0xe9));
  }
  drawGlyph(p, Glyph::close, parts.close.adjusted(5, 5, -5, -5), kMuted);

  // Statistic tiles.
  const auto stats = statsOf(view);
  for (size_t i = 0; i < stats.size() && i < parts.tiles.size(); ++i) {
    const QRectF tile = parts.tiles[i];
    const Stat& stat = stats[i];
    p.fillPath(rounded(tile, 12), QColor(0xfa, 0xf6, 0xf8));
    p.setFont(cardFont(10));
    p.setPen(kMuted);
    // Label and value share one rectangle, aligned to opposite sides.
    p.drawText(QRectF(tile.left() + 10, tile.top() + 5, tile.width() - 20, 18),
               Qt::AlignLeft | Qt::AlignVCenter, stat.label);
    p.setFont(cardFont(13, QFont::Bold));
    p.setPen(stat.colour);
    p.drawText(QRectF(tile.left() + 10, tile.top() + 5, tile.width() - 20, 18),
               Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("%1%").arg(stat.value));
    const QRectF track(tile.left() + 10, tile.bottom() - 14, tile.width() - 20, 6);
    p.fillPath(rounded(track, 3), QColor(0xee, 0xe4, 0xe9));
    // Values outside 0 to 100 keep their number in the text but cannot draw the bar beyond its
    // track.
    const double filled = std::clamp(stat.value / 100.0, 0.0, 1.0) * track.width();
    if (filled > 0) {
      QLinearGradient bar(track.topLeft(), track.topRight());
      bar.setColorAt(0, stat.colour.lighter(125));
      bar.setColorAt(1, stat.colour);
      // A small value still gets 6 pixels, the bar's height, so that its rounded ends form a dot:
      // 3 % of an 83.3 pixel track would be only 2.5. Zero draws no bar at all.
      p.fillPath(rounded(QRectF(track.topLeft(), QSizeF(std::max(filled, 6.0), track.height())), 3),
                 bar);
    }
  }

  // Action buttons.
  for (size_t i = 0; i < view.buttons.size() && i < parts.buttons.size(); ++i) {
    const std::string& key = view.buttons[i];
    const QRectF box = parts.buttons[i];
    const bool enabled = view.enabled.contains(key);
    // `hot` requires the button to be enabled and `down` requires `hot`, so a disabled button
    // never reacts, and a held one loses its pressed look while the pointer is off it.
    const bool hot = enabled && m_hovered == int(i);
    const bool down = hot && m_pressed == int(i);
    p.save();
    // Fades the whole button, icon and label included; the restore at the end of the loop brings
    // full opacity back for the next one.
    p.setOpacity(enabled ? 1.0 : 0.35);
    p.fillPath(rounded(box, 12), down  ? QColor(0xfb, 0xcf, 0xdd)
                                 : hot ? QColor(0xfd, 0xdf, 0xe8)
                                       : QColor(0xff, 0xee, 0xf3));
    // The button that serves the open need says so: an accent ring around it.
    const bool serves = view.need && key == "feed" && enabled;
    if (serves) {
      p.setPen(QPen(kAccent, 1.6));
      p.setBrush(Qt::NoBrush);
      p.drawPath(rounded(box.adjusted(0.8, 0.8, -0.8, -0.8), 12));
    }
    const QString label = hudButtonLabel(key, view.need);
    if (parts.compact) {
      const QFont text = cardFont(11, QFont::Medium);
      // The icon's side follows a font's pixel size, so it grows with the text on denser screens:
      // 18 points are 24 pixels at 96 dots per inch.
      const double iconSide = QFontInfo(cardFont(18)).pixelSize();
      const double textWidth = QFontMetricsF(text).horizontalAdvance(label);
      // Icon and label are centred as one group, at most 8 pixels narrower than the box. In a box
      // 77 wide, a 24 pixel icon and a 40 pixel label take 68; a 60 pixel label is held to 69 in
      // total, so the text gets 41 and is elided.
      const double total = std::min(box.width() - 8, iconSide + 4 + textWidth);
      const double left = box.center().x() - total / 2;
      drawActionIcon(p, key, QRectF(left, box.center().y() - iconSide / 2, iconSide, iconSide),
                     kAccent);
      p.setFont(text);
      p.setPen(kInk);
      p.drawText(QRectF(left + iconSide + 4, box.top(), total - iconSide - 4, box.height()),
                 Qt::AlignLeft | Qt::AlignVCenter,
                 QFontMetricsF(text).elidedText(label, Qt::ElideRight, total - iconSide - 4));
    } else {
      const double iconSide = QFontInfo(cardFont(22)).pixelSize();
      // Centres the stack of icon, 4 pixel gap and 18 pixel label line in the height of the box.
      const double top = box.center().y() - (iconSide + 4 + 18) / 2;
      drawActionIcon(p, key, QRectF(box.center().x() - iconSide / 2, top, iconSide, iconSide),
                     kAccent);
      p.setFont(cardFont(12, QFont::Medium));
      p.setPen(kInk);
      p.drawText(QRectF(box.left(), top + iconSide + 4, box.width(), 18), Qt::AlignCenter, label);
    }
    p.restore();
  }
}

}  // namespace moxie::hud_window
