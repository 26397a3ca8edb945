#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "domain/library.h"
#include "hud_window/hud_icons.h"

namespace moxie::main_window {

using hud_window::Glyph;

// Starts a command whose end nobody waits for.
using Launch = std::function<void(QCoro::Task<>)>;

// Gives a control the accessible name a screen reader reads, and its stable identifier as object
// name and accessible description, which tests and assistive tools find it by.
void nameControl(QWidget& widget, const QString& name, const QString& id);

// A button drawn in the library's style, with hover, pressed, focus and disabled states. Enter,
// Return and Space press it; it is a push button to assistive technology.
class StyledButton : public QAbstractButton {
 public:
  enum class Kind {
    primary,  // filled accent
    soft,     // filled pale accent
    outline,  // white with an outline
    text,     // just text
    pill,     // a category or a group segment; `selected` highlights it
    nav,      // a sidebar entry; `selected` highlights it
    chip,     // the account chip
    voice,    // a card's voice line: left aligned, chevron at the right
    icon,     // a round icon-only button
  };

  StyledButton(Kind kind, const QString& label, const QString& id, QWidget* parent = nullptr);

  void setLabel(const QString& label);
  void setLeading(std::optional<Glyph> glyph);
  void setTrailing(std::optional<Glyph> glyph);
  void setSelected(bool selected);
  bool selected() const { return m_selected; }
  // A small spinner in place of the label, as while waiting.
  void setBusy(bool busy);
  // A fraction 0..1 drawn as a bar filling the button, as while downloading; none for no bar.
  void setProgress(std::optional<double> fraction);
  void setRadius(double radius) { m_radius = radius; }
  void setFontPoints(double points) { m_points = points; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  // A choice is checked by the model only, never by the press itself.
  void nextCheckState() override {}

 private:
  Kind m_kind;
  // The focus ring shows only for focus that came from the keyboard.
  bool m_keyboardFocus = false;
  std::optional<Glyph> m_leading;
  std::optional<Glyph> m_trailing;
  bool m_selected = false;
  bool m_busy = false;
  std::optional<double> m_progress;
  double m_radius = -1;
  double m_points = 10.5;
  int m_spin = 0;
  QTimer m_spinner;
};

// An icon drawn from the shared set, with no behaviour of its own.
class GlyphView : public QWidget {
 public:
  GlyphView(Glyph glyph, QColor colour, QColor backdrop, QSize size, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Glyph m_glyph;
  QColor m_colour;
  QColor m_backdrop;
};

// A short notice at the bottom of its parent, gone after a few seconds.
class Toast : public QLabel {
 public:
  explicit Toast(QWidget* parent);
  void showText(const QString& text);
  void reposition();

 private:
  QTimer m_timer;
};

QFont uiFont(double points, QFont::Weight weight = QFont::Normal);

// The category's stable name in control identifiers: "cat", "allPets", ...
QString categoryName(domain::Category category);

// Enter and Return press a button, as Space does; false for any other key.
bool clickOnEnter(QAbstractButton& button, QKeyEvent* event);

inline QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// A label in the library's font and the given colour.
QLabel* label(const QString& text, double points, QFont::Weight weight, const QColor& colour,
              QWidget* parent);

// A column that scrolls vertically over the page's background.
QScrollArea* scrollingColumn(QWidget* content, QWidget* parent);

// A plain painted surface: rounded fill with an optional outline.
class Surface : public QWidget {
 public:
  Surface(QColor fill, QColor outline, double radius, QWidget* parent)
      : QWidget(parent), m_fill(fill), m_outline(outline), m_radius(radius) {}
  void setColours(QColor fill, QColor outline, double width = 1);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor m_fill, m_outline;
  double m_radius;
  double m_width = 1;
};
// Draws `image` so that it covers `box`, centred, cut to a rounded rectangle.
void drawCover(QPainter& painter, const QImage& image, const QRectF& box, double radius);
// Draws `image` inside `box`, centred, keeping its proportions.
void drawInside(QPainter& painter, const QImage& image, const QRectF& box);

}  // namespace moxie::main_window
