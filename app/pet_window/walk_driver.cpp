/*
 * Moves the pet window step by step on a repeating timer, either along a walk or to its resting
 * height at the bottom of the work area. start and settle both end the previous motion, read the
 * window's bounds and work area, and fill m_walker or m_settling before run starts the timer. tick
 * then advances that motion by the elapsed time until finish clears it and resolves the caller's
 * future: true when it ran to its end, false when it was cut short.
 */
#include "pet_window/walk_driver.h"

#include <algorithm>
#include <stdexcept>

#include "services/log.h"

namespace moxie::pet_window {

platform::Future<bool> WalkDriver::walk(platform::Millis duration) {
  return start([this, duration](const domain::Rect& window, const domain::Rect& area) {
    const domain::Rect span = m_keepClear
                                  ? domain::walkableBeside(window, app::toRect(*m_keepClear), area,
                                                           window.width() * domain::kEmptySide)
                                  : area;
    return domain::startWalk(window, span, duration, kSpeed);
  });
}

platform::Future<bool> WalkDriver::walkTo(double left) {
  // The work area is ignored, so left is not clamped here, yet start still resolves false when no
  // area is found.
  return start([left](const domain::Rect& window, const domain::Rect&) {
    return domain::walkTo(window, left, kSpeed);
  });
}

platform::Future<bool> WalkDriver::start(
    const std::function<domain::Walker(const domain::Rect& window, const domain::Rect& area)>&
        plan) {
  // A pet still falling lands at once: a walk keeps the height it starts at.
  if (m_settling) {
    // Must come before finish, which clears m_settling, and before the bounds are read, so that
    // m_top becomes the landed height.
    m_inputs.mover.moveTo(QPointF(m_left, m_settling->target));
    m_settling->top = m_settling->target;
  }
  // Bounds and work area are read synchronously, so a walk never waits half-started.
  finish(false);
  platform::Promise<bool> completion(m_inputs.scope);
  const QRect bounds = m_inputs.mover.bounds();
  const auto area = displayWorkArea(m_inputs.displays, bounds);
  if (!area) {
    completion.resolve(false);
    return completion.future();
  }
  m_walker = plan(app::toRect(bounds), *area);
  m_top = bounds.y();
  updateMirrored();
  return run(std::move(completion));
}

platform::Future<bool> WalkDriver::settle() {
  finish(false);
  platform::Promise<bool> completion(m_inputs.scope);
  const QRect bounds = m_inputs.mover.bounds();
  const auto area = displayWorkArea(m_inputs.displays, bounds);
  if (!area) {
    completion.resolve(false);
    return completion.future();
  }
  // With a work area bottom of 1040 and a window 200 high, the target top is 840.
  const domain::Settling settling{.top = static_cast<double>(bounds.y()),
                                  .target = area->bottom - bounds.height()};
  if (settling.done()) {
    completion.resolve(true);
    return completion.future();
  }
  m_settling = settling;
  m_left = bounds.x();
  return run(std::move(completion));
}

platform::Future<bool> WalkDriver::run(platform::Promise<bool> completion) {
  m_completion = completion;
  m_lastTickMs = m_inputs.clock.nowMs();
  m_timer = m_inputs.scope.scheduleEvery(kTick, [this] { tick(); });
  return completion.future();
}

void WalkDriver::stop() {
  finish(false);
}

void WalkDriver::tick() {
  if (!m_walker && !m_settling) return;
  // With the last tick at 1000 and the clock now at 900, elapsed is 0 and m_lastTickMs becomes
  // 900, so counting resumes from the new time.
  const int64_t now = m_inputs.clock.nowMs();
  // A stalled timer never makes the pet jump; a clock set back moves nothing.
  const auto elapsed =
      platform::Millis(std::clamp<int64_t>(now - m_lastTickMs, 0, kLongestStep.count()));
  if (m_settling) {
    const bool moving = m_settling->step(elapsed);
    m_lastTickMs = now;
    m_inputs.mover.moveTo(QPointF(m_left, m_settling->top));
    if (!moving) finish(true);
    return;
  }
  const domain::Facing facing = m_walker->facing;
  const bool more = m_walker->step(elapsed);
  m_lastTickMs = now;
  m_inputs.mover.moveTo(QPointF(m_walker->x, m_top));
  if (m_walker->facing != facing) updateMirrored();
  if (!more) finish(true);
}

void WalkDriver::finish(bool result) {
  m_timer.cancel();
  // With no motion under way, only the timer is cancelled: onStopped is not called.
  if (!m_walker && !m_settling) return;
  m_walker.reset();
  m_settling.reset();
  updateMirrored();
  if (m_inputs.onStopped) m_inputs.onStopped();
  // m_completion is emptied before resolving, so the same promise cannot be resolved by a later
  // finish.
  if (m_completion) std::exchange(m_completion, std::nullopt)->resolve(result);
}

void WalkDriver::updateMirrored() {
  // False whenever there is no walker, so settling and standing show the pet unmirrored.
  m_mirrored.set(m_walker && m_walker->facing != m_inputs.petFacing());
}

}  // namespace moxie::pet_window
