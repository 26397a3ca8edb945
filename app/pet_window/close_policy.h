#pragma once

#include <functional>

#include <qcoro/qcorotask.h>

#include "pet_window/pet_window_controller.h"

namespace moxie::pet_window {

// What closing the library means to the pet window: nothing while there is a pet; the end of the
// app when there is none and none is coming; and while the first pet is still being prepared, a
// watch that opens the library again should the preparation fail. Pet window thread only.
class ClosePolicy {
 public:
  struct Inputs {
    PetWindowController& controller;
    std::function<QCoro::Task<>()> quit;
    std::function<QCoro::Task<>()> openLibrary;
  };

  explicit ClosePolicy(Inputs inputs) : m_inputs(std::move(inputs)) {}
  ~ClosePolicy();
  ClosePolicy(const ClosePolicy&) = delete;
  ClosePolicy& operator=(const ClosePolicy&) = delete;

  QCoro::Task<> libraryClosing();
  bool watching() const { return m_watching; }

 private:
  void preparationChanged();
  QCoro::Task<> reopen();

  Inputs m_inputs;
  bool m_watching = false;
  PetWindowController::Subscription m_subscription = 0;
};

}  // namespace moxie::pet_window
