/*
 * Turns pointer, close and busy events into show and hide calls. The events update shared flags
 * and rerun decide(), which drops the pending timer and starts a new one if the state needs it. A
 * generation number tells a pointer check still waiting for its answer that a later event has
 * overtaken it.
 */
#include "pet_window/hud_presenter.h"

namespace moxie::pet_window {

void HudPresenter::petEnter() {
  m_overPet = true;
  if (!m_dismissedWhileOver) m_dismissed = false;
  decide();
}

void HudPresenter::petExit() {
  m_overPet = false;
  m_dismissed = false;
  m_dismissedWhileOver = false;
  decide();
}

void HudPresenter::hudEnter() {
  m_overPanel = true;
  decide();
}

void HudPresenter::hudExit() {
  m_overPanel = false;
  if (!m_overPet) {
    m_dismissed = false;
    m_dismissedWhileOver = false;
  }
  decide();
}

void HudPresenter::close() {
  m_dismissed = true;
  // Closed while over the pet, the dismissal outlasts repeated petEnter() calls until petExit();
  // closed from elsewhere, the next petEnter() lifts it.
  m_dismissedWhileOver = m_overPet;
  decide();
}

void HudPresenter::setBusy(bool busy) {
  if (busy == m_busy) return;
  m_busy = busy;
  decide();
}

void HudPresenter::dispose() {
  m_disposed = true;
  m_timer.cancel();
  m_shown = false;
}

void HudPresenter::decide() {
  if (m_disposed) return;
  // Outdates a checkHide() still awaiting its answer, which cancelling the timer cannot stop.
  ++m_generation;
  m_timer.cancel();
  const bool wanted = !m_busy && !m_dismissed && (m_overPet || (m_shown && m_overPanel));
  if (wanted && !m_shown) {
    m_timer = m_inputs.scope.schedule(kShowDelay, [this] {
      m_timer.release();  // it has fired
      m_shown = true;
      if (m_inputs.show) m_inputs.show();
    });
  } else if (!wanted && m_shown) {
    if (m_busy || m_dismissed)
      hideNow();
    else
      armHide();
  }
}

void HudPresenter::armHide() {
  const uint64_t generation = m_generation;
  m_timer = m_inputs.scope.schedule(kHideDelay, [this, generation] {
    m_timer.release();  // it has fired
    checkHide(generation);
  });
}

QCoro::Task<> HudPresenter::checkHide(uint64_t generation) {
  bool inside = false;
  try {
    inside = co_await m_inputs.pointerInside();
  } catch (const std::exception&) {
    // A pointer that cannot be read counts as outside.
  }
  if (m_disposed || generation != m_generation) co_return;
  if (inside)
    armHide();
  else
    hideNow();
}

void HudPresenter::hideNow() {
  m_shown = false;
  // Cleared because a missing hudExit() would otherwise keep the next panel wanted after the
  // pointer leaves the pet.
  m_overPanel = false;
  if (m_inputs.hide) m_inputs.hide();
}

}  // namespace moxie::pet_window
