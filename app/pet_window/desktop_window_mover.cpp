/*
 * Sends move and resize requests to the native window and remembers the latest, so that a bounds
 * query can answer before Qt catches up.
 */
#include "pet_window/desktop_window_mover.h"

#include "services/log.h"

namespace moxie::pet_window {

platform::NativeWindow* DesktopWindowMover::window() {
  platform::NativeWindow* window = m_lookup.get();
  if (!window && !m_missingLogged) {
    m_missingLogged = true;
    log::line(log::petWindow(),
              "no window titled \"" + m_lookup.title().toStdString() + "\"; not moving");
  }
  return window;
}

QRect DesktopWindowMover::bounds() const {
  // Qt's geometry moved since the request: it caught up, or someone else moved the window.
  if (m_requested && m_window.geometry() == m_requested->second) return m_requested->first;
  return m_window.geometry();
}

void DesktopWindowMover::moveTo(QPointF topLeft) {
  auto* native = window();
  if (!native) return;
  const QRect before = bounds();
  native->moveTo(topLeft);
  // Qt's geometry is read after the request: if it still says x=100 after a move to 300, bounds()
  // answers 300 until that geometry changes. The size comes from bounds() too, so a resize still
  // pending is kept.
  m_requested.emplace(QRect(topLeft.toPoint(), before.size()), m_window.geometry());
}

void DesktopWindowMover::setBounds(QRectF bounds) {
  auto* native = window();
  if (!native) return;
  native->setRect(bounds);
  m_requested.emplace(bounds.toRect(), m_window.geometry());
}

}  // namespace moxie::pet_window
