/*
 * Fills style sheet templates with palette colours and applies them to scroll bars and to Qt's
 * file dialog. What a sheet can't express is done on the dialog's child widgets afterwards: an
 * arrow widget is laid over each combo box, and column widths, splitter sizes and button icons are
 * set directly. The drop-down width is used both in the sheet and by the arrow widget, so the
 * button and the chevron stay the same size. The added widgets are owned by the combo boxes they
 * cover.
 */
#include "theme/style_sheets.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QSplitter>
#include <QTreeView>

#include "hud_window/hud_icons.h"

#include "theme/palette.h"

namespace moxie::theme {

namespace {

// The width of a drop-down's arrow button, where the chevron is drawn.
constexpr int kDropDown = 28;

// Needed where a colour is see-through, as QColor::name() gives only red, green and blue. Alpha
// comes in as 0 to 1 and is written as 0 to 255, rounded down: 0.28 becomes 71.
QString rgba(const QColor& colour, double alpha) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(colour.red())
      .arg(colour.green())
      .arg(colour.blue())
      .arg(int(alpha * 255));
}

}  // namespace

// The colours are, in order, the handle at rest, under the pointer and pressed. A pressed handle
// is usually hovered too and both rules weigh the same, so the pressed rule has to come after the
// hover rule. The handle's 3-pixel margins leave 6 of the lane's 12 pixels, and a radius of 3
// makes its ends fully round.
QString scrollBarSheet() {
  // A 12-pixel lane with a 6-pixel handle in it: easy to hit, light to look at. The arrow buttons
  // and the track are given no size and no fill.
  return QStringLiteral(
             "QScrollBar:vertical { background: transparent; width: 12px; margin: 6px 0; }"
             "QScrollBar:horizontal { background: transparent; height: 12px; margin: 0 6px; }"
             "QScrollBar::handle { background: %1; border-radius: 3px; }"
             "QScrollBar::handle:vertical { min-height: 40px; margin: 0 3px; }"
             "QScrollBar::handle:horizontal { min-width: 40px; margin: 3px 0; }"
             "QScrollBar::handle:hover { background: %2; }"
             "QScrollBar::handle:pressed { background: %3; }"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; "
             "background: none; }"
             "QScrollBar::add-page, QScrollBar::sub-page { background: none; }"
             "QScrollBar::up-arrow, QScrollBar::down-arrow, QScrollBar::left-arrow, "
             "QScrollBar::right-arrow { width: 0; height: 0; background: none; }")
      .arg(rgba(kAccentDeep, 0.28), rgba(kAccentDeep, 0.5), kAccent.name());
}

// Set on the bars themselves, so the area's own sheet and its other children are left as they are.
void styleScrollBars(QAbstractScrollArea& area) {
  area.verticalScrollBar()->setStyleSheet(scrollBarSheet());
  area.horizontalScrollBar()->setStyleSheet(scrollBarSheet());
}

namespace {

// The placeholders are %1 background, %2 text, %3 border, %4 soft accent, %5 muted text, %6
// accent, %7 deep accent, %8 lighter accent and %9 the drop-down width; a single arg() call fills
// them all, so their order must match its arguments. Rules of equal weight are settled by
// position: the disabled button rule comes after the default one, so a disabled accept button
// turns pale. The scroll bar sheet is already filled in when it is appended, so its own %1 to %3
// don't clash with these.
QString fileDialogSheet() {
  const QString ink = kInk.name();
  const QString muted = kMuted.name();
  const QString accent = kAccent.name();
  const QString deep = kAccentDeep.name();
  const QString soft = kAccentSoft.name();
  const QString border = kBorder.name();
  return QStringLiteral(
             "QFileDialog { background: %1; }"
             "QFileDialog QLabel { color: %2; }"
             "QFileDialog QListView, QFileDialog QTreeView { background: white; color: %2; "
             "border: 1px solid %3; border-radius: 10px; padding: 4px; outline: none; "
             "selection-background-color: %4; selection-color: %2; }"
             "QFileDialog QTreeView::item, QFileDialog QListView::item { min-height: 26px; "
             "border-radius: 6px; }"
             "QFileDialog QTreeView::item:hover, QFileDialog QListView::item:hover { "
             "background: #fdf0f4; }"
             "QFileDialog QTreeView::item:selected, QFileDialog QListView::item:selected { "
             "background: %4; color: %2; }"
             "QFileDialog QHeaderView { background: transparent; }"
             "QFileDialog QHeaderView::section { background: white; color: %5; border: none; "
             "border-bottom: 1px solid %3; padding: 5px 8px; }"
             "QFileDialog QLineEdit { background: white; color: %2; border: 1px solid %3; "
             "border-radius: 10px; padding: 6px 10px; selection-background-color: %4; "
             "selection-color: %2; }"
             "QFileDialog QLineEdit:focus { border-color: %6; }"
             "QFileDialog QComboBox { background: white; color: %2; border: 1px solid %3; "
             "border-radius: 10px; padding: 5px 10px; }"
             "QFileDialog QComboBox:focus, QFileDialog QComboBox:on { border-color: %6; }"
             "QFileDialog QComboBox::drop-down { border: none; width: %9px; }"
             "QFileDialog QComboBox QAbstractItemView { background: white; color: %2; "
             "border: 1px solid %3; selection-background-color: %4; selection-color: %2; "
             "outline: none; }"
             "QFileDialog QPushButton { background: white; color: %7; border: 1px solid %3; "
             "border-radius: 12px; padding: 7px 22px; min-width: 56px; }"
             "QFileDialog QPushButton:hover { border-color: %6; }"
             "QFileDialog QPushButton:pressed { background: %4; }"
             "QFileDialog QPushButton:default { background: %6; color: white; border: none; }"
             "QFileDialog QPushButton:default:hover { background: %8; }"
             "QFileDialog QPushButton:default:pressed { background: %7; }"
             "QFileDialog QPushButton:disabled { background: #f6e7ec; color: #c4b6bd; "
             "border: none; }"
             "QFileDialog QToolButton { background: transparent; border: none; border-radius: 8px; "
             "padding: 3px; }"
             "QFileDialog QToolButton:hover, QFileDialog QToolButton:checked { background: %4; }"
             "QFileDialog QToolButton:pressed { background: #fbd2e0; }"
             "QFileDialog QSplitter::handle { background: transparent; }")
             .arg(kBackground.name(), ink, border, soft, muted, accent, deep,
                  kAccent.lighter(108).name(), QString::number(kDropDown)) +
         scrollBarSheet();
}

// The library's chevron over a drop-down's right end, where the style sheet leaves the arrow
// out: vectors, so it is sharp at any scale. Lives on the drop-down and follows its size.
class Chevron final : public QWidget {
 public:
  explicit Chevron(QComboBox& box) : QWidget(&box) {
    // Clicks pass through to the combo box, which would otherwise not open where the chevron
    // covers it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    box.installEventFilter(this);
    // Covers a box that already has its size; later changes arrive through the filter.
    place();
  }

 protected:
  // Installed on the parent box only, so the watched object needs no check. Returning false lets
  // the box handle the event as usual.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize) place();
    return false;
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double side = 14;
    // Centres a 14-pixel square in the strip: for a box 32 high the offset is (28 - 14, 32 - 14) /
    // 2 = (7, 9). The parent's enabled state is read at each paint.
    hud_window::drawGlyph(p, hud_window::Glyph::chevronDown,
                          QRectF(QPointF(width() - side, height() - side) / 2, QSizeF(side, side)),
                          parentWidget()->isEnabled() ? kMuted : kBorder);
  }

 private:
  // A strip of full height at the right end: a box 200 wide puts it at x = 172. Raising it keeps
  // it above the box's other children, such as an edit field.
  void place() {
    const QWidget& box = *parentWidget();
    setGeometry(box.width() - kDropDown, 0, kDropDown, box.height());
    raise();
  }
};

}  // namespace

void styleFileDialog(QFileDialog& dialog) {
  dialog.setStyleSheet(fileDialogSheet());
  // Only combo boxes that exist now get a chevron, so the dialog's widgets must already be built.
  for (auto* combo : dialog.findChildren<QComboBox*>()) new Chevron(*combo);
  // These are the object names Qt gives the parts of its own dialog. A part that isn't found is
  // skipped.
  if (auto* files = dialog.findChild<QTreeView*>("treeView")) {
    auto* header = files->header();
    // Turned off so that the last column keeps to its contents and the first one, the file name,
    // takes the remaining width.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < header->count(); ++column)
      header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  }
  if (auto* places = dialog.findChild<QListView*>("sidebar"))
    places->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The sizes act as proportions of the width there is, so the side bar gets about one part to the
  // file list's four.
  if (auto* split = dialog.findChild<QSplitter*>("splitter")) split->setSizes({150, 600});
  // A null icon removes the picture and leaves the button's text.
  if (auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox"))
    for (auto* button : buttons->buttons()) button->setIcon({});
}

}  // namespace moxie::theme
