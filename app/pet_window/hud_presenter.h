#pragma once

#include <cstdint>
#include <functional>

#include <qcoro/qcorotask.h>

#include "moxie/platform/scope.h"

namespace moxie::pet_window {

// Decides when the status panel shows beside the pet: 300 ms after the pointer settles on the pet;
// it stays while the pointer is on the pet or on the panel, goes at once when the pet is busy or
// the user closes it, and otherwise once a check 600 ms after the pointer left finds it outside
// both. After a close it stays away until the pointer leaves the pet and comes back. Lives in the
// pet window's scope.
class HudPresenter {
 public:
  static constexpr platform::Millis kShowDelay{300};
  static constexpr platform::Millis kHideDelay{600};

  struct Inputs {
    platform::Scope& scope;
    std::function<void()> show;
    std::function<void()> hide;
    // Whether the system pointer is inside the rectangle around the pet and the panel.
    std::function<QCoro::Task<bool>()> pointerInside;
  };

  explicit HudPresenter(Inputs inputs) : m_inputs(std::move(inputs)) {}
  HudPresenter(const HudPresenter&) = delete;
  HudPresenter& operator=(const HudPresenter&) = delete;

  void petEnter();
  void petExit();
  void hudEnter();
  void hudExit();
  void close();
  void setBusy(bool busy);
  void dispose();

  // The panel is shown or being shown.
  bool isShown() const { return m_shown; }
  bool isOverPet() const { return m_overPet; }
  bool isBusy() const { return m_busy; }

 private:
  void decide();
  void armHide();
  QCoro::Task<> checkHide(uint64_t generation);
  void hideNow();

  Inputs m_inputs;
  bool m_overPet = false;
  bool m_overPanel = false;
  bool m_dismissed = false;
  bool m_dismissedWhileOver = false;
  bool m_busy = false;
  bool m_shown = false;
  bool m_disposed = false;
  platform::TimerHandle m_timer;
  uint64_t m_generation = 0;
};

}  // namespace moxie::pet_window
