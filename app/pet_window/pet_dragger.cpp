#include "pet_window/pet_dragger.h"

namespace moxie::pet_window {

platform::Future<void> PetDragger::drag() {
  if (m_running) return m_running->future();
  m_running.emplace(m_scope);
  const platform::Future<void> done = m_running->future();
  try {
    const QPointF position = m_pointer.position();
    const QRect bounds = m_mover.bounds();
    m_grab = position - QPointF(bounds.topLeft());
    m_size = bounds.size();
    m_last = position;
    // A drag that begins after the button went up ends at once, moving nothing.
    if (m_pointer.primaryDown())
      m_timer = m_scope.scheduleEvery(m_tick, [this] { tick(); });
    else
      finish();
  } catch (...) {
    m_timer.cancel();
    std::exchange(m_running, std::nullopt)->reject(std::current_exception());
  }
  return done;
}

void PetDragger::tick() {
  try {
    // The position first: a pointer that moved and let go within one poll still takes the window
    // to where it was released.
    const QPointF position = m_pointer.position();
    if (position != m_last) {
      m_last = position;
      m_mover.moveTo(reachable(position - m_grab, position));
    }
    if (!m_pointer.primaryDown()) finish();
  } catch (...) {
    m_timer.cancel();
    if (m_running) std::exchange(m_running, std::nullopt)->reject(std::current_exception());
  }
}

QPointF PetDragger::reachable(QPointF topLeft, QPointF pointer) const {
  if (!m_displays) return topLeft;
  const auto area = app::displayWorkArea(m_displays, QRect(pointer.toPoint(), QSize(1, 1)));
  if (!area) return topLeft;
  const auto kept = domain::keptInReach(
      domain::Rect::fromSize(topLeft.x(), topLeft.y(), m_size.width(), m_size.height()), *area);
  return {kept.left, kept.top};
}

void PetDragger::finish() {
  m_timer.cancel();
  if (m_running) std::exchange(m_running, std::nullopt)->resolve();
}

}  // namespace moxie::pet_window
