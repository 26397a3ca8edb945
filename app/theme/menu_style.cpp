/*
 * Paints popup menus through a proxy style attached to a single menu. Sizing adds up fixed columns
 * for tick, icon, label, hint and arrow, and drawing later walks across the same columns, so a
 * change to one must be matched in the other. The panel is painted first, with shadow and card in
 * one go, and the rows go on top of it. Icons and the arrow mark are set on the QAction
 * beforehand; the mark travels as a dynamic property that the row painter reads back.
 */
#include "theme/menu_style.h"

#include <QFontMetricsF>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>

#include "theme/palette.h"

namespace moxie::theme {

namespace {

using hud_window::Glyph;

constexpr int kShadow = 8;  // room around the card for its shadow
constexpr int kInset = 6;   // between the card's edge and the rows
constexpr int kRow = 36;
constexpr int kSeparator = 9;
constexpr int kTickColumn = 24;
constexpr int kIconColumn = 28;
// Reserved in every row, with or without an arrow, so the hints end at the same place throughout
// the menu.
constexpr int kLeadColumn = 22;
constexpr int kHintGap = 28;
constexpr double kRadius = 14;
const QColor kDisabled(0xc4, 0xb6, 0xbd);
const char* const kLeadsOn = "moxieLeadsOn";

QPainterPath rounded(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

QRectF square(double left, double centreY, double side) {
  return {left, centreY - side / 2, side, side};
}

// A label and, after two spaces, a hint shown apart on the right ("隐藏宠物  Ctrl+Alt+H").
std::pair<QString, QString> splitHint(const QString& text) {
  // The first double space decides. In the example above it is at index 4, so the label is the
  // four characters before it, and trimming takes the spaces off the hint. Without one the hint is
  // empty.
  const qsizetype at = text.indexOf(QStringLiteral("  "));
  if (at < 0) return {text, {}};
  return {text.left(at), text.mid(at).trimmed()};
}

// An icon drawn as vectors at whatever size and scale it is painted.
class VectorIcon final : public QIconEngine {
 public:
  using Draw = std::function<void(QPainter&, const QRectF&, const QColor&)>;
  explicit VectorIcon(Draw draw) : m_draw(std::move(draw)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    // Only the disabled mode has its own colour; normal, active and selected icons all get the
    // accent.
    m_draw(*painter, rect, mode == QIcon::Disabled ? kDisabled : kAccent);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    QPixmap pixmap(size);
    // A new pixmap has undefined contents, so it is cleared before the vectors are drawn on it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return pixmap;
  }
  QIconEngine* clone() const override { return new VectorIcon(m_draw); }

 private:
  Draw m_draw;
};

class MenuStyle final : public QProxyStyle {
 public:
  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    switch (metric) {
      case PM_MenuPanelWidth:
        return 0;
      case PM_MenuHMargin:
      case PM_MenuVMargin:
        // The rows start 14 pixels inside the popup: 8 for the shadow, then 6 within the card's
        // side edges.
        return kShadow + kInset;
      case PM_SmallIconSize:
        return 18;
      default:
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
  }

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override {
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    if (type != CT_MenuItem || !item)
      return QProxyStyle::sizeFromContents(type, option, size, widget);
    if (item->menuItemType == QStyleOptionMenuItem::Separator) return {size.width(), kSeparator};
    const QFontMetricsF metrics(item->font);
    const auto [label, hint] = splitHint(item->text);
    // The 14 is the 10-pixel left margin plus the 4-pixel text offset in drawItem. The 18 covers
    // the right margin of 8 and leaves 10 spare, which a checked row's heavier letters can use, as
    // only the normal weight is measured here. A label 60 wide alone needs 14 + 60 + 18 + 22 = 114
    // and is raised to 150; with an 80-wide hint it needs 222.
    double width = 14 + metrics.horizontalAdvance(label) + 18;
    if (item->menuHasCheckableItems) width += kTickColumn;
    if (item->maxIconWidth > 0) width += kIconColumn;
    if (!hint.isEmpty()) width += kHintGap + metrics.horizontalAdvance(hint);
    width += kLeadColumn;
    return {int(std::ceil(std::max(width, 150.0))), kRow};
  }

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    // The card's border is painted with the panel, so the separate frame has nothing to add.
    if (element == PE_FrameMenu) return;
    if (element != PE_PanelMenu)
      return QProxyStyle::drawPrimitive(element, option, painter, widget);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Source mode replaces the pixels, alpha included. Blending a transparent colour over them
    // would leave the old contents in place.
    painter->setCompositionMode(QPainter::CompositionMode_Source);
    painter->fillRect(option->rect, Qt::transparent);
    painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
    // The card sits 2 pixels higher than centred, with 6 above and 10 below, because the shadow is
    // moved 2 down. The widest ring, grown by 8, then ends exactly at the popup's edges.
    const QRectF card = QRectF(option->rect).adjusted(kShadow, kShadow - 2, -kShadow, -kShadow - 2);
    // Four faint layers, grown by 8, 6, 4 and 2. They overlap, so the shadow deepens towards the
    // card.
    for (int i = kShadow; i >= 1; i -= 2)
      painter->fillPath(rounded(card.translated(0, 2).adjusted(-i, -i, i, i), kRadius + i),
                        QColor(60, 20, 40, 7));
    QLinearGradient paper(card.topLeft(), card.bottomLeft());
    paper.setColorAt(0, QColor(255, 255, 255));
    paper.setColorAt(1, QColor(0xff, 0xf5, 0xf8));
    painter->fillPath(rounded(card, kRadius), paper);
    painter->setPen(QPen(kBorder, 1));
    painter->setBrush(Qt::NoBrush);
    // Moved in by half the pen's width, so that the 1-pixel border covers whole pixels instead of
    // straddling two.
    painter->drawPath(rounded(card.adjusted(0.5, 0.5, -0.5, -0.5), kRadius));
    painter->restore();
  }

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    switch (element) {
      case CE_MenuItem:
        if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option))
          drawItem(*item, *painter, qobject_cast<const QMenu*>(widget));
        return;
      case CE_MenuEmptyArea:
      case CE_MenuHMargin:
      case CE_MenuVMargin:
        return;  // the panel drew them
      default:
        QProxyStyle::drawControl(element, option, painter, widget);
    }
  }

 private:
  static void drawItem(const QStyleOptionMenuItem& item, QPainter& p, const QMenu* menu) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF row = item.rect;
    if (item.menuItemType == QStyleOptionMenuItem::Separator) {
      // Puts the line in the middle of a pixel row: a centre of 22.5 stays 22.5, and 22.0 becomes
      // 22.5, so it isn't smeared over two rows.
      const double y = std::floor(row.center().y()) + 0.5;
      p.setPen(QPen(kBorder, 1));
      p.drawLine(QPointF(row.left() + 10, y), QPointF(row.right() - 10, y));
      p.restore();
      return;
    }
    const bool enabled = item.state & State_Enabled;
    const bool hot = enabled && (item.state & State_Selected);
    if (hot) p.fillPath(rounded(row.adjusted(0, 1, 0, -1), 10), kAccentSoft);
    const double centre = row.center().y();
    double x = row.left() + 10;
    if (item.menuHasCheckableItems) {
      if (item.checked)
        hud_window::drawGlyph(p, Glyph::check, square(x, centre, 16),
                              enabled ? kAccent : kDisabled);
      // Moves on even when this row has no tick, so that all labels in the menu line up. The icon
      // column does the same.
      x += kTickColumn;
    }
    if (item.maxIconWidth > 0) {
      if (!item.icon.isNull())
        item.icon.paint(&p, square(x, centre, 18).toRect(), Qt::AlignCenter,
                        enabled ? QIcon::Normal : QIcon::Disabled);
      x += kIconColumn;
    }
    const auto [label, hint] = splitHint(item.text);
    QFont font = item.font;
    if (item.checked) font.setWeight(QFont::DemiBold);
    p.setFont(font);
    // Disabled wins over everything else; after that a checked or highlighted row gets the deep
    // accent.
    p.setPen(!enabled ? kDisabled : item.checked || hot ? kAccentDeep : kInk);
    double right = row.right() - 8;
    // The style option doesn't carry its QAction, so the action is looked up by the row's
    // position. Without a menu no arrow is drawn.
    const QAction* action = menu ? menu->actionAt(row.center().toPoint()) : nullptr;
    if (action && action->property(kLeadsOn).toBool()) {
      hud_window::drawGlyph(p, Glyph::chevronRight, square(right - 16, centre, 16),
                            enabled ? kMuted : kDisabled);
    }
    right -= kLeadColumn;
    // The label may use the whole span up to the arrow column, which the hint shares from the
    // right. The gap added in sizeFromContents keeps the two apart.
    p.drawText(QRectF(x + 4, row.top(), right - x - 4, row.height()),
               Qt::AlignLeft | Qt::AlignVCenter, label);
    if (!hint.isEmpty()) {
      // Back to the row's own font, so a checked row makes only its label heavier.
      p.setFont(item.font);
      p.setPen(enabled ? kMuted : kDisabled);
      p.drawText(QRectF(x, row.top(), right - x, row.height()), Qt::AlignRight | Qt::AlignVCenter,
                 hint);
    }
    p.restore();
  }
};

}  // namespace

void styleMenu(QMenu& menu) {
  auto* style = new MenuStyle;
  // setStyle doesn't take ownership, so the parent link is what deletes the style along with the
  // menu.
  style->setParent(&menu);
  menu.setStyle(style);
  // Lets the shadow and rounded corners show what lies behind the popup. The two window flags keep
  // the system from adding its own frame and shadow around the painted ones.
  menu.setAttribute(Qt::WA_TranslucentBackground);
  menu.setWindowFlag(Qt::FramelessWindowHint);
  menu.setWindowFlag(Qt::NoDropShadowWindowHint);
  QFont font = menu.font();
  font.setPointSizeF(10.5);
  menu.setFont(font);
}

void setMenuGlyph(QAction& action, Glyph glyph) {
  action.setIcon(
      QIcon(new VectorIcon([glyph](QPainter& p, const QRectF& box, const QColor& colour) {
        hud_window::drawGlyph(p, glyph, box, colour);
      })));
}

void setMenuActionIcon(QAction& action, const std::string& actionKey) {
  // The key is captured by copy, because the icon is painted long after this call returns. The
  // QIcon owns the engine.
  action.setIcon(
      QIcon(new VectorIcon([actionKey](QPainter& p, const QRectF& box, const QColor& colour) {
        hud_window::drawActionIcon(p, actionKey, box, colour);
      })));
}

void setLeadsOn(QAction& action) {
  action.setProperty(kLeadsOn, true);
}

}  // namespace moxie::theme
