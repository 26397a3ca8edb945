/*
 * Paints the library window's buttons, notices, surfaces and labels by hand and gives them their
 * behaviour. Setters store state and ask for a repaint, and the paint methods work out fills,
 * positions and outlines from that state each time. For checkable buttons the value given to
 * setSelected decides: a press only emits clicked, and the check mark changes when the owner calls
 * setSelected. The free functions supply what the widgets share, such as fonts, control names and
 * the Enter key rule.
 */
#include "main_window/library_widgets.h"

#include <algorithm>
#include <cmath>

#include <QAccessible>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QSignalBlocker>

#include "theme/palette.h"
#include "theme/style_sheets.h"

namespace moxie::main_window {

using namespace theme;

// The identifier goes in twice, so lookup works by object name as well as through the
// accessibility interface.
void nameControl(QWidget& widget, const QString& name, const QString& id) {
  widget.setObjectName(id);
  widget.setAccessibleName(name);
  widget.setAccessibleDescription(id);
}

QFont uiFont(double points, QFont::Weight weight) {
  QFont font;
  font.setPointSizeF(points);
  font.setWeight(weight);
  return font;
}

// The larger of the two ratios makes the picture reach every edge, and the clip cuts off what
// sticks out. A 200x100 image in a 100x100 box gets scale 1 and loses 50 at the left and at the
// right. A null image is skipped first, since its zero size would be a divisor.
void drawCover(QPainter& painter, const QImage& image, const QRectF& box, double radius) {
  if (image.isNull()) return;
  const double scale = std::max(box.width() / image.width(), box.height() / image.height());
  const QSizeF drawn(image.width() * scale, image.height() * scale);
  const QRectF target(box.center() - QPointF(drawn.width(), drawn.height()) / 2, drawn);
  painter.save();
  QPainterPath clip;
  clip.addRoundedRect(box, radius, radius);
  painter.setClipPath(clip);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, image);
  painter.restore();
}

// The smaller ratio keeps the whole picture visible: a 200x100 image in a 100x100 box gets scale
// 0.5, is drawn at 100x50 and leaves 25 free above and below.
void drawInside(QPainter& painter, const QImage& image, const QRectF& box) {
  if (image.isNull()) return;
  const double scale = std::min(box.width() / image.width(), box.height() / image.height());
  const QSizeF drawn(image.width() * scale, image.height() * scale);
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(QRectF(box.center() - QPointF(drawn.width(), drawn.height()) / 2, drawn),
                    image);
  painter.restore();
}

StyledButton::StyledButton(Kind kind, const QString& label, const QString& id, QWidget* parent)
    : QAbstractButton(parent), m_kind(kind) {
  setText(label);
  nameControl(*this, label, id);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  // Navigation entries, groups and categories are choices: assistive technology reads them as
  // toggles with their checked state.
  setCheckable(kind == Kind::nav || kind == Kind::pill);
  // Assistive technology toggles a checkable button instead of clicking it: that is a press
  // too, and the check goes back to what the model says.
  QObject::connect(this, &QAbstractButton::toggled, this, [this](bool checked) {
    // A change coming from setSelected already matches m_selected and stops here; only a toggle
    // from outside goes on to be undone and reported as a press.
    if (checked == m_selected) return;
    {
      // Blocks signals just for the reset, so that it does not enter this handler again. The inner
      // scope must end before clicked is emitted, or that signal would be swallowed too.
      const QSignalBlocker quiet(this);
      setChecked(m_selected);
    }
    emit clicked(m_selected);
  });
  m_spinner.setInterval(80);
  QObject::connect(&m_spinner, &QTimer::timeout, this, [this] {
    // Twelve steps of 80 ms make one turn in 960 ms.
    m_spin = (m_spin + 1) % 12;
    update();
  });
}

// The identifier stays as it was, so lookups survive a new label. The size hint depends on the
// text, hence updateGeometry.
void StyledButton::setLabel(const QString& label) {
  if (label == text()) return;
  setText(label);
  setAccessibleName(label);
  updateGeometry();
  update();
}

void StyledButton::setLeading(std::optional<Glyph> glyph) {
  m_leading = glyph;
  update();
}

void StyledButton::setTrailing(std::optional<Glyph> glyph) {
  m_trailing = glyph;
  update();
}

void StyledButton::setSelected(bool selected) {
  // This must be stored before setChecked, because the toggled handler compares against it and
  // would otherwise revert the change and emit clicked.
  m_selected = selected;
  if (isCheckable()) setChecked(selected);
  update();
}

void StyledButton::setProgress(std::optional<double> fraction) {
  if (fraction == m_progress) return;
  m_progress = fraction;
  update();
}

void StyledButton::setBusy(bool busy) {
  // Repeated calls with the same value leave the running timer alone, so frequent refreshes do not
  // hold up its next tick.
  if (busy == m_busy) return;
  m_busy = busy;
  if (busy)
    m_spinner.start();
  else
    m_spinner.stop();
  update();
}

// Returning true tells Qt the focus move has been dealt with, so it looks for no other widget.
bool StyledButton::focusNextPrevChild(bool next) {
  // Qt asks this when the focused button is disabled (a download or a request under way): the
  // focus stays on it rather than jumping to the next card, and comes back to life with it. A Tab
  // meanwhile goes to the parent, which moves on as usual.
  if (!isEnabled() && hasFocus()) return true;
  return QAbstractButton::focusNextPrevChild(next);
}

// Adds fixed room for padding and glyphs to the text width and rounds up: a text of 60.3 with a
// leading glyph gives 114.3, so 115. The busy state is not counted, so the button keeps its size
// while the spinner replaces the label.
QSize StyledButton::sizeHint() const {
  const QFontMetricsF metrics(uiFont(m_points, QFont::DemiBold));
  double width = metrics.horizontalAdvance(text()) + 32;
  if (m_leading) width += 22;
  if (m_trailing) width += 20;
  if (m_kind == Kind::icon) return {36, 36};
  const int height = m_kind == Kind::nav ? 44 : m_kind == Kind::pill ? 34 : 38;
  return {static_cast<int>(std::ceil(width)), height};
}

// Enter is tried first; other keys, Space among them, and Enter on a disabled button go to the
// base class.
void StyledButton::keyPressEvent(QKeyEvent* event) {
  if (!clickOnEnter(*this, event)) QAbstractButton::keyPressEvent(event);
}

void StyledButton::focusInEvent(QFocusEvent* event) {
  const auto reason = event->reason();
  m_keyboardFocus = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                    reason == Qt::ShortcutFocusReason;
  QAbstractButton::focusInEvent(event);
}

void StyledButton::enterEvent(QEnterEvent* event) {
  // The fill depends on underMouse(), so entering and leaving each need a repaint.
  update();
  QAbstractButton::enterEvent(event);
}

void StyledButton::leaveEvent(QEvent* event) {
  update();
  QAbstractButton::leaveEvent(event);
}

// Paints from back to front: fill and outline, progress bar, selection bar, leading glyph, label
// or spinner, trailing glyph, focus ring. The x position moves right as each part of the content
// is placed.
void StyledButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool hot = underMouse() && isEnabled();
  const bool down = isDown();
  // One pixel is kept free on each side so the 1.2 wide outline is not cut off at the widget's
  // edge.
  QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
  // A negative radius means fully rounded ends, half the height.
  const double radius = m_radius >= 0 ? m_radius : box.height() / 2;

  QColor fill = Qt::transparent;
  QColor ink = kInk;
  QColor outline = Qt::transparent;
  switch (m_kind) {
    case Kind::primary:
      fill = down ? kAccentDeep : hot ? kAccent.lighter(108) : kAccent;
      ink = Qt::white;
      break;
    case Kind::soft:
      fill = down ? kAccentHover.darker(104) : hot ? kAccentHover : kAccentSoft;
      ink = kAccentDeep;
      break;
    case Kind::outline:
      fill = down ? kAccentSoft : hot ? kCardHover : kCard;
      outline = hot ? kAccent : kBorder;
      ink = kAccentDeep;
      break;
    case Kind::text:
      fill = down ? kAccentSoft : hot ? QColor(0xfd, 0xee, 0xf2) : Qt::transparent;
      ink = kMuted;
      break;
    case Kind::pill:
      fill = m_selected ? kAccent : down ? kAccentHover : hot ? kAccentSoft : kCard;
      outline = m_selected ? kAccent : kBorder;
      ink = m_selected ? Qt::white : kInk;
      break;
    case Kind::nav:
      fill = m_selected ? kCard
             : down     ? kAccentSoft
             : hot      ? QColor(0xff, 0xf7, 0xf3)
                        : Qt::transparent;
      ink = m_selected ? kAccentDeep : kInk;
      break;
    case Kind::chip:
      fill = down ? kAccentSoft : hot ? kCardHover : kCard;
      outline = kBorder;
      break;
    case Kind::voice:
      fill = down ? kAccentSoft : hot ? QColor(0xfd, 0xf0, 0xf4) : QColor(0xfa, 0xf5, 0xf6);
      ink = kInk;
      break;
    case Kind::icon:
      fill = down ? kAccentSoft : hot ? QColor(0xfd, 0xee, 0xf2) : Qt::transparent;
      ink = kMuted;
      break;
  }
  if (m_progress) {
    // A bar instead of a washed-out button: the label stays readable while it fills.
    fill = kAccentSoft;
    ink = kAccentDeep;
  } else if (!isEnabled()) {
    // This opacity applies to everything painted after it, until the focus ring resets it.
    p.setOpacity(m_kind == Kind::primary || m_kind == Kind::soft ? 0.6 : 0.45);
  }

  if (fill.alpha() > 0 || outline.alpha() > 0) {
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    p.fillPath(path, fill);
    if (outline.alpha() > 0) {
      p.setPen(QPen(outline, 1.2));
      p.drawPath(path);
    }
  }
  if (m_progress) {
    QPainterPath whole;
    whole.addRoundedRect(box, radius, radius);
    p.save();
    // Clipping to the rounded shape keeps the bar's square corners inside the button. The fraction
    // is clamped, so 1.3 fills the button and no more.
    p.setClipPath(whole);
    p.fillRect(QRectF(box.left(), box.top(), box.width() * std::clamp(*m_progress, 0.0, 1.0),
                      box.height()),
               kAccentHover);
    p.restore();
  }
  if (m_kind == Kind::nav && m_selected) {
    QPainterPath bar;
    bar.addRoundedRect(QRectF(box.left() + 2, box.top() + 10, 4, box.height() - 20), 2, 2);
    p.fillPath(bar, kAccent);
  }

  const QFont font = uiFont(
      m_points, m_kind == Kind::text || m_kind == Kind::voice ? QFont::Normal : QFont::DemiBold);
  p.setFont(font);
  const QFontMetricsF metrics(font);
  const double iconSide = m_kind == Kind::nav ? 20 : 17;
  const bool leftAligned = m_kind == Kind::nav || m_kind == Kind::voice;
  const double textWidth = m_busy ? 18 : metrics.horizontalAdvance(text());
  // Used to centre the content as one block: a 60 wide label with both glyphs takes 60 + 23 + 20 =
  // 103, so it starts 51.5 left of the middle.
  double contentWidth = textWidth + (m_leading ? iconSide + 6 : 0) + (m_trailing ? 16 + 4 : 0);
  if (m_kind == Kind::icon) contentWidth = iconSide;
  double x = leftAligned ? box.left() + (m_kind == Kind::nav ? 18 : 10)
                         : box.center().x() - contentWidth / 2;
  const double cy = box.center().y();
  if (m_leading) {
    hud_window::drawGlyph(p, *m_leading, QRectF(x, cy - iconSide / 2, iconSide, iconSide),
                          m_kind == Kind::voice ? kAccent : ink);
    x += iconSide + 6;
  }
  if (m_busy) {
    // Twelve spokes, the brightest turning.
    p.save();
    p.translate(x + 9, cy);
    for (int i = 0; i < 12; ++i) {
      QColor spoke = ink;
      // Adding 12 keeps the remainder from going negative. With m_spin at 3, spoke 3 gets 0.25 and
      // spoke 2, at distance 11, gets full alpha; the bright spoke moves on by one with each tick.
      spoke.setAlphaF(0.25 + 0.75 * (((i - m_spin + 12) % 12) / 11.0));
      p.setPen(QPen(spoke, 1.8, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(0, -4), QPointF(0, -7));
      p.rotate(30);
    }
    p.restore();
    x += 18;
  } else if (m_kind != Kind::icon) {
    // Left-aligned labels may run up to the trailing glyph's space or the edge margin and are
    // elided beyond that. Centred ones get their own width plus one, so rounding does not elide a
    // label that fits.
    const double room = leftAligned ? box.right() - x - (m_trailing ? 26 : 8) : textWidth + 1;
    p.setPen(ink);
    p.drawText(QRectF(x, box.top(), room, box.height()), Qt::AlignVCenter | Qt::AlignLeft,
               metrics.elidedText(text(), Qt::ElideRight, room));
    x += textWidth + 4;
  }
  if (m_trailing) {
    const double tx = leftAligned ? box.right() - 24 : x;
    hud_window::drawGlyph(p, *m_trailing, QRectF(tx, cy - 8, 16, 16), ink);
  }
  // An icon button without a glyph shows its text instead, centred in the whole box.
  if (m_kind == Kind::icon && !m_leading && !text().isEmpty()) {
    p.setPen(ink);
    p.drawText(box, Qt::AlignCenter, text());
  }
  if (hasFocus() && m_keyboardFocus) {
    // Back to full strength, so the ring stays clear on a disabled button that has kept the focus.
    p.setOpacity(1);
    p.setPen(QPen(kAccentDeep, 1.5, Qt::DashLine));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), radius, radius);
  }
}

GlyphView::GlyphView(Glyph glyph, QColor colour, QColor backdrop, QSize size, QWidget* parent)
    : QWidget(parent), m_glyph(glyph), m_colour(colour), m_backdrop(backdrop) {
  setFixedSize(size);
  // Mouse events pass through to whatever lies beneath, so an icon placed on a clickable widget
  // does not block it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void GlyphView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  if (m_backdrop.alpha() > 0) {
    p.setPen(Qt::NoPen);
    p.setBrush(m_backdrop);
    p.drawEllipse(box);
  }
  // With a backdrop the glyph shrinks to fit within the circle: at a width of 50, 12 is taken from
  // each side and 26 remains.
  const double inset = m_backdrop.alpha() > 0 ? box.width() * 0.24 : 0;
  hud_window::drawGlyph(p, m_glyph, box.adjusted(inset, inset, -inset, -inset), m_colour);
}

Toast::Toast(QWidget* parent) : QLabel(parent) {
  setObjectName("notice");
  // Notices carry the server's words: never markup.
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignCenter);
  setFont(uiFont(10.5));
  setStyleSheet(
      "QLabel { background: rgba(61, 47, 56, 225); color: white; border-radius: 18px; "
      "padding: 9px 22px; }");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  hide();
  m_timer.setSingleShot(true);
  m_timer.setInterval(2600);
  QObject::connect(&m_timer, &QTimer::timeout, this, &QWidget::hide);
}

void Toast::showText(const QString& text) {
  setText(text);
  setAccessibleName(text);
  adjustSize();
  reposition();
  show();
  raise();
  m_timer.start();
  QAccessibleEvent event(this, QAccessible::Alert);
  QAccessible::updateAccessibility(&event);
}

// Centres the notice 28 above the parent's bottom edge: 200x40 in an 800x600 parent lands at (300,
// 532). It does not follow the parent by itself, so it has to be called again after a resize.
void Toast::reposition() {
  if (!parentWidget()) return;
  const QSize area = parentWidget()->size();
  move((area.width() - width()) / 2, area.height() - height() - 28);
}

QLabel* label(const QString& text, double points, QFont::Weight weight, const QColor& colour,
              QWidget* parent) {
  auto* widget = new QLabel(parent);
  // Labels show names and messages from the server: plain text, never markup that could make Qt
  // load a file or a picture.
  widget->setTextFormat(Qt::PlainText);
  widget->setText(text);
  widget->setFont(uiFont(points, weight));
  QPalette palette = widget->palette();
  // QLabel draws plain text in the WindowText role, so the colour needs no style sheet.
  palette.setColor(QPalette::WindowText, colour);
  widget->setPalette(palette);
  return widget;
}

void Surface::setColours(QColor fill, QColor outline, double width) {
  // Unchanged values cause no repaint, so this can be called on every refresh.
  if (fill == m_fill && outline == m_outline && width == m_width) return;
  m_fill = fill;
  m_outline = outline;
  m_width = width;
  update();
}

void Surface::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A pen is centred on its path, so half the outline's width is taken off each side to keep the
  // whole stroke inside the widget.
  const double inset = m_width / 2;
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), m_radius, m_radius);
  p.fillPath(path, m_fill);
  if (m_outline.alpha() > 0) {
    p.setPen(QPen(m_outline, m_width));
    p.drawPath(path);
  }
}

QScrollArea* scrollingColumn(QWidget* content, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  // Lets the content follow the viewport's width, which it needs because the horizontal scroll bar
  // is off.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The scroll area takes ownership of the content and deletes it along with itself.
  scroll->setWidget(content);
  theme::styleScrollBars(*scroll);
  scroll->viewport()->setAutoFillBackground(false);
  // Must come after setWidget, which turns the content's background filling on; otherwise the page
  // behind would be covered.
  content->setAutoFillBackground(false);
  return scroll;
}

// Without a default case, compilers that check enum switches can point out a category added later.
// A value outside the enum gives a null string.
QString categoryName(domain::Category category) {
  switch (category) {
    case domain::Category::allPets:
      return "allPets";
    case domain::Category::dog:
      return "dog";
    case domain::Category::cat:
      return "cat";
    case domain::Category::other:
      return "other";
    case domain::Category::allPeople:
      return "allPeople";
    case domain::Category::boy:
      return "boy";
    case domain::Category::girl:
      return "girl";
    case domain::Category::anime:
      return "anime";
  }
  return {};
}

// True means the key was used up and the caller should not pass it on. animateClick shows the
// button pressed for a moment, so clicked arrives after this function has returned.
bool clickOnEnter(QAbstractButton& button, QKeyEvent* event) {
  if ((event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) || !button.isEnabled())
    return false;
  button.animateClick();
  return true;
}

}  // namespace moxie::main_window
