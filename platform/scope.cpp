#include "moxie/platform/scope.h"

namespace moxie::platform::detail {

TimerHandle ScopeCore::add(TimerHandle base, uint64_t id) {
  m_timers.emplace(id, std::move(base));
  return TimerHandle([weak = weak_from_this(), id] {
    if (auto core = weak.lock()) core->m_timers.erase(id);
  });
}

TimerHandle ScopeCore::schedule(Millis delay, std::function<void()> callback) {
  if (m_closed) return {};
  const uint64_t id = m_nextTimer++;
  auto base =
      m_base->schedule(delay, [weak = weak_from_this(), id, callback = std::move(callback)] {
        auto core = weak.lock();
        if (!core || core->m_closed) return;
        // Fired: forget the handle without cancelling what is running now.
        if (auto it = core->m_timers.find(id); it != core->m_timers.end()) {
          it->second.release();
          core->m_timers.erase(it);
        }
        callback();
      });
  return add(std::move(base), id);
}

TimerHandle ScopeCore::scheduleEvery(Millis interval, std::function<void()> callback) {
  if (m_closed) return {};
  const uint64_t id = m_nextTimer++;
  auto base =
      m_base->scheduleEvery(interval, [weak = weak_from_this(), callback = std::move(callback)] {
        auto core = weak.lock();
        if (core && !core->m_closed) callback();
      });
  return add(std::move(base), id);
}

void ScopeCore::suspend(Waiter& waiter, std::coroutine_handle<> handle) {
  waiter.handle = handle;
  waiter.wake = Waiter::Wake::pending;
  m_waiting.pushBack(waiter.scopeLink);
}

void ScopeCore::makeReady(Waiter& waiter) {
  if (m_closed) return;
  waiter.wake = Waiter::Wake::ready;
  m_ready.pushBack(waiter.scopeLink);
  scheduleDrain();
}

void ScopeCore::resumeNow(Waiter& waiter) {
  if (m_closed) return;
  waiter.scopeLink.unlink();
  waiter.wake = Waiter::Wake::ready;
  waiter.handle.resume();
}

void ScopeCore::scheduleDrain() {
  if (m_drainPending) return;
  m_drainPending = true;
  m_base->post([weak = weak_from_this()] {
    if (auto core = weak.lock()) core->drain();
  });
}

void ScopeCore::drain() {
  m_drainPending = false;
  // Only what was ready when the drain started; later results get a drain of their own, so a
  // chain of results cannot starve the event loop.
  while (!m_ready.empty()) m_draining.pushBack(m_ready.popFront()->scopeLink);
  auto keep = shared_from_this();
  while (!m_closed && !m_draining.empty()) m_draining.popFront()->handle.resume();
}

void ScopeCore::close() {
  if (m_closed) return;
  m_closed = true;
  auto keep = shared_from_this();
  // Cancelling a timer never runs it; every callback it captured is released here.
  auto timers = std::move(m_timers);
  m_timers.clear();
  timers.clear();
  // Every suspended coroutine unwinds now, ready ones first, in order.
  for (LinkList* list : {&m_draining, &m_ready, &m_waiting}) {
    while (!list->empty()) {
      Waiter* waiter = list->popFront();
      waiter->sourceLink.unlink();
      waiter->wake = Waiter::Wake::cancelled;
      waiter->handle.resume();
    }
  }
}

}  // namespace moxie::platform::detail
