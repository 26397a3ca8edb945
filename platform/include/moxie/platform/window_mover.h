#pragma once

#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QWidget>

namespace moxie::platform {

// The one way the pet window is moved and sized (dragging, walking, resizing, the menu), in
// logical pixels, without activating it or changing its stacking.
class WindowMover {
 public:
  virtual ~WindowMover() = default;
  virtual QRect bounds() const = 0;
  virtual void moveTo(QPointF topLeft) = 0;
  virtual void setBounds(QRectF bounds) = 0;
};

// Through Qt's own geometry calls on one top-level widget (halves rounded away from zero).
class QtWindowMover final : public WindowMover {
 public:
  explicit QtWindowMover(QWidget& window) : m_window(window) {}
  QRect bounds() const override { return m_window.geometry(); }
  void moveTo(QPointF topLeft) override { m_window.move(topLeft.toPoint()); }
  void setBounds(QRectF bounds) override { m_window.setGeometry(bounds.toRect()); }

 private:
  QWidget& m_window;
};

}  // namespace moxie::platform
