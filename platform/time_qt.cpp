/*
 * Reads the wall clock and runs callbacks later through Qt's event loop. Timers and posts hang on
 * one context object, so callbacks run on its thread, where timers must also be started. A timer's
 * handle cancels that timer alone; a post has no handle.
 */
#include <algorithm>

#include <QDateTime>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include "moxie/platform/time.h"

namespace moxie::platform {
namespace {

class SystemClock final : public Clock {
 public:
  int64_t nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
};

// Timers are children of one context object and posts are queued calls on it, so destroying the
// scheduler cancels them all.
class QtScheduler final : public Scheduler {
 public:
  TimerHandle schedule(Millis delay, std::function<void()> callback) override {
    auto* timer = new QTimer(&m_context);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, callback = std::move(callback)] {
      // Deletion waits for the event loop, so the callback, stored in the timer's connection,
      // survives its own call.
      timer->deleteLater();
      callback();
    });
    timer->start(std::max<Millis::rep>(0, delay.count()));
    return handleOf(timer);
  }

  TimerHandle scheduleEvery(Millis interval, std::function<void()> callback) override {
    auto* timer = new QTimer(&m_context);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, std::move(callback));
    // An interval of 0 would fire on every pass of the event loop.
    timer->start(std::max<Millis::rep>(1, interval.count()));
    return handleOf(timer);
  }

  void post(std::function<void()> callback) override {
    QMetaObject::invokeMethod(&m_context, std::move(callback), Qt::QueuedConnection);
  }

 private:
  static TimerHandle handleOf(QTimer* timer) {
    // The guard turns null once the timer is gone, so a handle may outlive it.
    return TimerHandle([guard = QPointer<QTimer>(timer)] {
      if (guard) {
        // The deletion comes later; unstopped, the timer could still fire before it.
        guard->stop();
        guard->deleteLater();
      }
    });
  }

  QObject m_context;
};

}  // namespace

std::unique_ptr<Clock> makeSystemClock() {
  return std::make_unique<SystemClock>();
}
std::unique_ptr<Scheduler> makeQtScheduler() {
  return std::make_unique<QtScheduler>();
}

}  // namespace moxie::platform
