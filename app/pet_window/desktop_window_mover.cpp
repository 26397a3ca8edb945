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

void DesktopWindowMover::moveTo(QPointF topLeft) {
  if (auto* native = window()) native->moveTo(topLeft);
}

void DesktopWindowMover::setBounds(QRectF bounds) {
  if (auto* native = window()) native->setRect(bounds);
}

}  // namespace moxie::pet_window
