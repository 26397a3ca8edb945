#pragma once

#include <optional>

#include <QPointF>

#include "main/displays.h"
#include "moxie/platform/future.h"
#include "moxie/platform/native_window.h"
#include "moxie/platform/scope.h"
#include "moxie/platform/window_mover.h"

namespace moxie::pet_window {

// Drags the pet window with the system pointer: from the moment a drag starts, the window follows
// the pointer so that the grabbed point stays under it, until the primary button is up. The window
// moves under the pointer, so this polls the pointer instead of listening to the window's events.
// With the displays known, the window's centre stays in the work area under the pointer: a pet
// dragged off the screen would be out of reach until the next start. Lives in the pet window's
// scope.
class PetDragger {
 public:
  static constexpr platform::Millis kTick{16};

  PetDragger(platform::Scope& scope, platform::WindowMover& mover, platform::DragPointer& pointer,
             app::DisplayQuery displays = {}, platform::Millis tick = kTick)
      : m_scope(scope),
        m_mover(mover),
        m_pointer(pointer),
        m_displays(std::move(displays)),
        m_tick(tick) {}
  PetDragger(const PetDragger&) = delete;
  PetDragger& operator=(const PetDragger&) = delete;

  // Runs one drag to its end. While a drag runs, another request gets that drag's completion.
  platform::Future<void> drag();
  bool isDragging() const { return m_running.has_value(); }

 private:
  void tick();
  void finish();
  QPointF reachable(QPointF topLeft, QPointF pointer) const;

  platform::Scope& m_scope;
  platform::WindowMover& m_mover;
  platform::DragPointer& m_pointer;
  app::DisplayQuery m_displays;
  platform::Millis m_tick;
  platform::TimerHandle m_timer;
  std::optional<platform::Promise<void>> m_running;
  QPointF m_grab;
  QPointF m_last;
  QSize m_size;
};

}  // namespace moxie::pet_window
