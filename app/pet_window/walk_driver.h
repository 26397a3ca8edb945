#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QRect>

#include "domain/observable.h"
#include "domain/pet.h"
#include "domain/walker.h"
#include "main/displays.h"
#include "moxie/platform/future.h"
#include "moxie/platform/scope.h"
#include "moxie/platform/time.h"
#include "moxie/platform/window_mover.h"

namespace moxie::pet_window {

using app::DisplayQuery;
using app::displayWorkArea;
using app::qtDisplays;

// Slides the pet window along the work area of its display, turning at the edges, on a 33 ms tick
// (a late tick advances at most 100 ms of walking), and lets a dropped pet settle onto the bottom
// of the work area on the same tick. `mirrored` is true while a walk runs against
// the direction the pet's walk clip faces. Lives in the pet window's scope.
class WalkDriver {
 public:
  static constexpr platform::Millis kTick{33};
  static constexpr platform::Millis kLongestStep{100};
  static constexpr double kSpeed = 90;

  struct Inputs {
    platform::Scope& scope;
    const platform::Clock& clock;
    platform::WindowMover& mover;
    DisplayQuery displays;
    // The current pet's walk clip direction; right without a pet.
    std::function<domain::Facing()> petFacing;
    // A walk ended, however it ended.
    std::function<void()> onStopped = {};
  };

  explicit WalkDriver(Inputs inputs) : m_inputs(std::move(inputs)) {}
  WalkDriver(const WalkDriver&) = delete;
  WalkDriver& operator=(const WalkDriver&) = delete;

  // Walks for `duration`: true when the walk ran its full time, false when it was replaced,
  // stopped, or could not start.
  platform::Future<bool> walk(platform::Millis duration);
  // Walks to the left edge `left` on the window's line: true once it stands there.
  platform::Future<bool> walkTo(double left);
  // Brings the window to rest with its bottom on the bottom of its display's work area (it falls
  // from above, climbs back from below), ending a walk. A walk that starts meanwhile puts it there
  // at once; `stop` leaves it where it is. True once it rests there.
  platform::Future<bool> settle();
  void stop();
  bool isWalking() const { return m_walker.has_value(); }
  // A window the user works in (in desktop coordinates): walks stay on the pet's side of it. None
  // lets them use the whole work area again.
  void keepClearOf(std::optional<QRect> area) { m_keepClear = area; }
  const std::optional<QRect>& keptClear() const { return m_keepClear; }

  const domain::Observable<bool>& mirrored() const { return m_mirrored; }
  const std::optional<domain::Walker>& walker() const { return m_walker; }

 private:
  // Starts the walk `plan` makes of the window's bounds and its work area.
  platform::Future<bool> start(const std::function<domain::Walker(const domain::Rect& window,
                                                                  const domain::Rect& area)>& plan);
  // Starts the tick for the walk or settling just set up; `completion` ends it.
  platform::Future<bool> run(platform::Promise<bool> completion);
  void tick();
  void finish(bool result);
  void updateMirrored();

  Inputs m_inputs;
  std::optional<domain::Walker> m_walker;
  std::optional<domain::Settling> m_settling;
  std::optional<QRect> m_keepClear;
  int m_left = 0;
  std::optional<platform::Promise<bool>> m_completion;
  platform::TimerHandle m_timer;
  int64_t m_lastTickMs = 0;
  int m_top = 0;
  domain::Observable<bool> m_mirrored{false};
};

}  // namespace moxie::pet_window
