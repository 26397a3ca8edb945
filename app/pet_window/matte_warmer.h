#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "moxie/platform/scope.h"
#include "pet_window/pet_window_controller.h"
#include "services/matte_cache.h"

namespace moxie::pet_window {

// Builds the current pet's other clips ahead of need, so that the first "feed" plays at once: once
// the pet has stood still for a few seconds, one clip at a time (its matte file, then its copy at
// the size shown), never more than one build of its own waiting in the plugin, and only for the
// pet that is current when each build starts. Lives in the pet window's scope.
class MatteWarmer {
 public:
  static constexpr platform::Millis kSettle{4'000};

  // `edge`: the pet's edge on screen in device pixels, 0 for matte files only.
  MatteWarmer(
      platform::Scope& scope, PetWindowController& controller, services::MatteCache& cache,
      std::function<int()> edge = [] { return 0; });
  ~MatteWarmer();
  MatteWarmer(const MatteWarmer&) = delete;
  MatteWarmer& operator=(const MatteWarmer&) = delete;

  bool isWarming() const { return m_warming; }

 private:
  void changed();
  QCoro::Task<> warm(uint64_t generation);
  bool settled() const;

  platform::Scope& m_scope;
  PetWindowController& m_controller;
  services::MatteCache& m_cache;
  std::function<int()> m_edge;
  PetWindowController::Subscription m_subscription = 0;
  std::optional<std::string> m_petId;
  uint64_t m_generation = 0;
  bool m_warming = false;
  platform::TimerHandle m_settle;
};

}  // namespace moxie::pet_window
