#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <QString>
#include <QWidget>

#include "moxie/platform/native_window.h"
#include "moxie/platform/window_mover.h"

namespace moxie::pet_window {

// This process's top-level window with a given title, looked for at each use until found and
// then kept for the life of the pet window.
class WindowLookup {
 public:
  WindowLookup(platform::NativeWindows& windows, QString title)
      : m_windows(windows), m_title(std::move(title)) {}

  // Nullptr while there is no such window.
  platform::NativeWindow* get() {
    if (!m_window) m_window = m_windows.find(m_title);
    return m_window.get();
  }
  const QString& title() const { return m_title; }

 private:
  platform::NativeWindows& m_windows;
  QString m_title;
  std::unique_ptr<platform::NativeWindow> m_window;
};

// Moves and sizes the pet window through the window system, without activating it or changing its
// stacking. Bounds come from the window's own geometry, which learns of a move only when the
// window system reports it: until Qt's geometry changes, the rectangle last asked for is newer.
class DesktopWindowMover final : public platform::WindowMover {
 public:
  DesktopWindowMover(WindowLookup& lookup, const QWidget& window)
      : m_lookup(lookup), m_window(window) {}

  QRect bounds() const override;
  void moveTo(QPointF topLeft) override;
  void setBounds(QRectF bounds) override;

 private:
  platform::NativeWindow* window();

  WindowLookup& m_lookup;
  const QWidget& m_window;
  bool m_missingLogged = false;
  // The rectangle last asked for, and Qt's geometry at that moment.
  std::optional<std::pair<QRect, QRect>> m_requested;
};

}  // namespace moxie::pet_window
