#pragma once

#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "moxie/platform/scope.h"

namespace moxie::pet_window {

// The one way the app ends, whoever asks: the hide steps together, then the teardown steps
// together, each failure logged without stopping the others, all within a time limit; then the
// pet window is destroyed, which ends the app. A second request while one runs is ignored.
class AppExit {
 public:
  using Step = std::function<QCoro::Task<>()>;
  static constexpr platform::Millis kLimit{2000};

  struct Inputs {
    platform::Scope& scope;
    std::vector<Step> hideSteps;
    std::vector<Step> teardownSteps;
    std::function<void()> destroy;
    platform::Millis limit = kLimit;
  };

  explicit AppExit(Inputs inputs) : m_inputs(std::move(inputs)) {}

  QCoro::Task<> quit();
  bool quitting() const { return m_quitting; }

 private:
  QCoro::Task<> sequence();
  QCoro::Task<> together(const std::vector<Step>& steps);

  Inputs m_inputs;
  bool m_quitting = false;
};

}  // namespace moxie::pet_window
