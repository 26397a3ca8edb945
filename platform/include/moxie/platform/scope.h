#pragma once

#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "moxie/platform/time.h"

namespace moxie::platform {

// Thrown into a coroutine of a closed scope: at the await it was suspended in, and at every await
// after. Deliberately not a std::exception, so error handlers let it pass; a `catch (...)` in a
// window's code must rethrow it.
struct ScopeClosed {};

namespace detail {

struct Waiter;

// One link of an intrusive list; `owner` is the waiter it belongs to.
struct Link {
  Link* prev = nullptr;
  Link* next = nullptr;
  Waiter* owner = nullptr;

  bool linked() const { return next != nullptr; }
  void unlink() {
    if (!linked()) return;
    prev->next = next;
    next->prev = prev;
    prev = next = nullptr;
  }
};

// A circular list with a sentinel head. Pinned in memory: neither copied nor moved.
class LinkList {
 public:
  LinkList() { m_head.prev = m_head.next = &m_head; }
  LinkList(const LinkList&) = delete;
  LinkList& operator=(const LinkList&) = delete;
  ~LinkList() {
    while (!empty()) m_head.next->unlink();
  }

  bool empty() const { return m_head.next == &m_head; }
  void pushBack(Link& link) {
    link.unlink();
    link.prev = m_head.prev;
    link.next = &m_head;
    m_head.prev->next = &link;
    m_head.prev = &link;
  }
  Waiter* popFront() {
    Link* first = m_head.next;
    first->unlink();
    return first->owner;
  }

 private:
  Link m_head;
};

// One suspended coroutine. It lives inside its awaiter, in the coroutine frame, so waiting
// allocates nothing. `scopeLink` holds it in its scope while it is suspended; `sourceLink` in the
// list of the thing it waits for.
struct Waiter {
  enum class Wake { pending, ready, cancelled };

  Waiter() {
    scopeLink.owner = this;
    sourceLink.owner = this;
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() {
    scopeLink.unlink();
    sourceLink.unlink();
  }

  Link scopeLink;
  Link sourceLink;
  std::coroutine_handle<> handle;
  Wake wake = Wake::pending;
};

// The shared heart of a Scope. Promises and timers keep it (weakly or strongly) so that settling
// a promise after its window is gone is harmless.
class ScopeCore : public std::enable_shared_from_this<ScopeCore> {
 public:
  explicit ScopeCore(Scheduler& base) : m_base(&base) {}
  ScopeCore(const ScopeCore&) = delete;
  ScopeCore& operator=(const ScopeCore&) = delete;

  bool closed() const { return m_closed; }

  TimerHandle schedule(Millis delay, std::function<void()> callback);
  TimerHandle scheduleEvery(Millis interval, std::function<void()> callback);

  // Parks a coroutine until makeReady, resumeNow or close.
  void suspend(Waiter& waiter, std::coroutine_handle<> handle);
  // The waiter's result is in: it resumes from the event loop, in the order results came in.
  void makeReady(Waiter& waiter);
  // Resumes a waiter at once; only for callers that run from the event loop themselves.
  void resumeNow(Waiter& waiter);

  void close();

 private:
  void scheduleDrain();
  void drain();
  TimerHandle add(TimerHandle base, uint64_t id);

  Scheduler* m_base;
  bool m_closed = false;
  bool m_drainPending = false;
  LinkList m_waiting;
  LinkList m_ready;
  LinkList m_draining;
  std::map<uint64_t, TimerHandle> m_timers;
  uint64_t m_nextTimer = 0;
};

}  // namespace detail

// What one window started: its timers and the coroutines suspended in its promises and sleeps.
// close() cancels every timer and resumes every suspended coroutine with ScopeClosed, so it unwinds
// while the objects it uses still exist; after that nothing scheduled here runs and every await
// fails at once. A Scope is also the Scheduler its window's services get. GUI thread only.
class Scope final : public Scheduler {
 public:
  explicit Scope(Scheduler& base) : m_core(std::make_shared<detail::ScopeCore>(base)) {}
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() override { close(); }

  TimerHandle schedule(Millis delay, std::function<void()> callback) override {
    return m_core->schedule(delay, std::move(callback));
  }
  TimerHandle scheduleEvery(Millis interval, std::function<void()> callback) override {
    return m_core->scheduleEvery(interval, std::move(callback));
  }
  // Like schedule(0), and still cancelled when the scope closes.
  void post(std::function<void()> callback) override {
    m_core->schedule(Millis(0), std::move(callback)).release();
  }

  void close() { m_core->close(); }
  bool isClosed() const { return m_core->closed(); }
  const std::shared_ptr<detail::ScopeCore>& core() const { return m_core; }

 private:
  std::shared_ptr<detail::ScopeCore> m_core;
};

}  // namespace moxie::platform
