#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QRectF>
#include <QWidget>

#include "domain/hud_view.h"

namespace moxie::hud_window {

// Where each part of the status card lies in a panel of `size`.
struct HudLayout {
  QRectF card;
  QRectF avatar;
  QRectF name;
  QRectF status;
  std::optional<QRectF> voice;  // the voice switch, when the pet has voices
  QRectF days;
  QRectF close;
  std::vector<QRectF> tiles;    // intimacy, satiety (animals only), health
  std::vector<QRectF> buttons;  // one per button of the view, in order
  bool compact = false;         // five or more buttons: a four-column grid, icon beside label
};

// `nameWidth` is the width the name's text wants; it is cut to what is left beside the switch.
HudLayout layOutHud(const domain::HudView& view, QSizeF size, double nameWidth, double voiceWidth);

// The label on an action button.
QString hudButtonLabel(const std::string& key, std::optional<domain::NeedKind> need = std::nullopt);

// The status card beside the pet: avatar, name, voice switch, status, days together and today's
// interactions, close button, the statistics as tiles with bars, and the action buttons. Reports
// presses of enabled buttons, of the voice switch and of the close button, and the pointer
// entering and leaving. Draws nothing without a view.
class HudCard final : public QWidget {
  Q_OBJECT
 public:
  explicit HudCard(QWidget* parent = nullptr);

  void setView(std::optional<domain::HudView> view);
  const std::optional<domain::HudView>& view() const { return m_view; }
  HudLayout layout() const;

 signals:
  void actionPressed(const QString& key);
  void closePressed();
  void hoverChanged(bool inside);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  // What lies under a point: a button's index, or one of the header's controls.
  enum Target : int { none = -1, voice = -2, close = -3 };
  int targetAt(QPointF point) const;
  void setHovered(int target);

  std::optional<domain::HudView> m_view;
  QImage m_avatar;
  int m_hovered = none;
  int m_pressed = none;
};

}  // namespace moxie::hud_window
