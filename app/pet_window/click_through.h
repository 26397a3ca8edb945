#pragma once

#include <functional>

#include <qcoro/qcorotask.h>

#include "moxie/platform/native_window.h"
#include "moxie/platform/scope.h"

namespace moxie::pet_window {

// Lets clicks through the pet window everywhere but on the pet: every 50 ms it looks where the
// pointer is over the window, asks the clip whether the pet is opaque there, and switches the
// window's click-through to match. It also reports the pointer entering and leaving the pet, once
// per transition. While a drag holds it, the window keeps catching the mouse. Lives in the pet
// window's scope; the screen starts and stops it.
class ClickThrough {
 public:
  static constexpr platform::Millis kPeriod{50};

  struct Inputs {
    platform::Scheduler& scheduler;
    // The pet window, none while it cannot be found.
    std::function<platform::NativeWindow*()> window;
    // Whether the pet is opaque at or near (u, v) of the clip, both in [0, 1).
    std::function<QCoro::Task<bool>(double u, double v)> opaqueAt;
    // The clip is drawn mirrored.
    std::function<bool()> mirrored;
    // The pet window is shown and the user has not hidden the pet.
    std::function<bool()> active;
    // Whether the window's point at `offset` lies under another of the app's windows (the pet
    // stands below the library while it is in use): no pet there to point at.
    std::function<bool(QPointF offset)> covered = {};
    std::function<void()> onEnter;
    std::function<void()> onExit;
  };

  explicit ClickThrough(Inputs inputs) : m_inputs(std::move(inputs)) {}
  ClickThrough(const ClickThrough&) = delete;
  ClickThrough& operator=(const ClickThrough&) = delete;

  void start();
  // Stops polling; the window catches the mouse again and a pointer inside counts as gone.
  void stop();
  // A drag begins: the window catches the mouse until the matching release.
  void hold();
  void release();

  bool isInside() const { return m_inside; }
  bool isClickThrough() const { return m_clickThrough; }

 private:
  void tick();
  QCoro::Task<> poll(platform::NativeWindow& window);
  void leave();
  void apply(bool clickThrough);
  void failed(const std::exception& error);

  Inputs m_inputs;
  platform::TimerHandle m_timer;
  bool m_polling = false;
  bool m_inside = false;
  bool m_clickThrough = false;
  int m_holds = 0;
  bool m_failureLogged = false;
};

}  // namespace moxie::pet_window
