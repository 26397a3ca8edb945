#include "pet_window/click_through.h"

#include "services/log.h"

namespace moxie::pet_window {

void ClickThrough::start() {
  if (m_timer.isActive()) return;
  m_timer = m_inputs.scheduler.scheduleEvery(kPeriod, [this] { tick(); });
}

void ClickThrough::stop() {
  m_timer.cancel();
  try {
    apply(false);
  } catch (const std::exception& error) {
    failed(error);
  }
  leave();
}

void ClickThrough::hold() {
  ++m_holds;
  try {
    apply(false);
  } catch (const std::exception& error) {
    failed(error);
  }
}

void ClickThrough::release() {
  if (m_holds > 0) --m_holds;
}

void ClickThrough::tick() {
  // A tick that finds a poll in flight is skipped, not queued.
  if (m_polling || m_holds > 0) return;
  if (!m_inputs.active()) {
    leave();
    return;
  }
  if (platform::NativeWindow* window = m_inputs.window()) poll(*window);
}

QCoro::Task<> ClickThrough::poll(platform::NativeWindow& window) {
  m_polling = true;
  try {
    const auto cursor = window.cursor();
    if (!cursor || m_holds > 0) {
      m_polling = false;
      co_return;
    }
    double u = cursor->offset.x() / cursor->size.width();
    const double v = cursor->offset.y() / cursor->size.height();
    // Outside the window, or a window of no size (NaN fails both tests).
    bool over = false;
    if (u >= 0 && u < 1 && v >= 0 && v < 1 &&
        !(m_inputs.covered && m_inputs.covered(cursor->offset))) {
      if (m_inputs.mirrored()) u = 1 - u;
      over = co_await m_inputs.opaqueAt(u, v);
    }
    // A drag began, the pet was hidden or polling stopped meanwhile: this reading is stale.
    if (m_holds > 0 || !m_inputs.active() || !m_timer.isActive()) {
      m_polling = false;
      co_return;
    }
    if (!over) {
      leave();
    } else if (!m_inside) {
      m_inside = true;
      if (m_inputs.onEnter) m_inputs.onEnter();
    }
    apply(!over);
  } catch (const std::exception& error) {
    failed(error);
  }
  m_polling = false;
}

void ClickThrough::leave() {
  if (!m_inside) return;
  m_inside = false;
  if (m_inputs.onExit) m_inputs.onExit();
}

void ClickThrough::apply(bool clickThrough) {
  if (clickThrough == m_clickThrough) return;
  platform::NativeWindow* window = m_inputs.window();
  if (!window) return;
  // Remembered only once done: a refused switch is asked for again at the next tick.
  window->setClickThrough(clickThrough);
  m_clickThrough = clickThrough;
}

void ClickThrough::failed(const std::exception& error) {
  if (m_failureLogged) return;
  m_failureLogged = true;
  log::line(log::petWindow(), std::string("click-through poll failed: ") + error.what());
}

}  // namespace moxie::pet_window
