#pragma once

#include <QPoint>
#include <QRect>
#include <QWidget>

namespace moxie::platform {

// The one way the pet window is moved and sized (dragging, walking, resizing, the menu), in
// logical pixels, without activating it or changing its stacking.
class WindowMover {
 public:
  virtual ~WindowMover() = default;
  virtual QRect bounds() const = 0;
  virtual void moveTo(QPoint topLeft) = 0;
  virtual void setBounds(QRect bounds) = 0;
};

// Through Qt's own geometry calls on one top-level widget.
class QtWindowMover final : public WindowMover {
 public:
  explicit QtWindowMover(QWidget& window) : m_window(window) {}
  QRect bounds() const override { return m_window.geometry(); }
  void moveTo(QPoint topLeft) override { m_window.move(topLeft); }
  void setBounds(QRect bounds) override { m_window.setGeometry(bounds); }

 private:
  QWidget& m_window;
};

}  // namespace moxie::platform
