#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "domain/observable.h"
#include "moxie/platform/future.h"
#include "moxie/platform/scope.h"
#include "services/clipveil_client.h"

namespace moxie::pet_window {

// What the pet window's controller asks of the clip player.
class ClipPlayer {
 public:
  virtual ~ClipPlayer() = default;
  // Shows the matte `file`, looping or once; `onEnd` (only without loop) runs when the clip has
  // shown its last frame. Throws when the clip cannot be opened; the clip on screen then stays.
  virtual QCoro::Task<> play(std::filesystem::path file, bool loop,
                             std::function<void()> onEnd) = 0;
  virtual QCoro::Task<> dispose() = 0;
};

// Plays one clip at a time without flicker: a new clip is opened and put on screen, and the old one
// is disposed only once the new texture has been drawn (or after 500 ms). A clip played once is
// watched every 100 ms until its last frame. Lives in the pet window's scope.
class AlphaClipPlayer final : public ClipPlayer {
 public:
  using Controller = services::ClipveilController;
  using Open = std::function<QCoro::Task<std::shared_ptr<Controller>>(std::filesystem::path)>;
  // Completes once the current clip's texture has been drawn next; the screen supplies it.
  using NextFrameDrawn = std::function<platform::Future<void>()>;

  AlphaClipPlayer(platform::Scope& scope, Open open);

  void setNextFrameDrawn(NextFrameDrawn nextFrameDrawn) {
    m_nextFrameDrawn = std::move(nextFrameDrawn);
  }
  // The clip on screen, or none.
  const domain::Observable<std::shared_ptr<Controller>>& current() const { return m_current; }

  QCoro::Task<> play(std::filesystem::path file, bool loop, std::function<void()> onEnd) override;
  // The file of the clip on screen (empty without one).
  const std::filesystem::path& currentFile() const { return m_currentFile; }
  // Puts `file`, another copy of the looping clip on screen, in its place from the frame it shows,
  // without flicker. Nothing happens when the clip on screen plays once, or is replaced by another
  // meanwhile. Throws when `file` cannot be opened; the clip on screen then stays.
  QCoro::Task<> replace(std::filesystem::path file);
  // Whether the pet is opaque at or near (u, v) of the clip on screen; false without one.
  QCoro::Task<bool> opaqueAt(double u, double v) const;
  QCoro::Task<> dispose() override;

 private:
  void cancelWatch();
  // Puts `controller` on screen and disposes of `old` once it has been drawn.
  QCoro::Task<> takeOver(std::shared_ptr<Controller> controller, std::shared_ptr<Controller> old);
  void startWatch(std::shared_ptr<Controller> watched, std::function<void()> onEnd);
  QCoro::Task<> tick(std::shared_ptr<Controller> watched, uint64_t generation);

  platform::Scope& m_scope;
  Open m_open;
  NextFrameDrawn m_nextFrameDrawn;
  domain::Observable<std::shared_ptr<Controller>> m_current;
  std::filesystem::path m_currentFile;
  bool m_loop = false;
  platform::TimerHandle m_watch;
  uint64_t m_watchGeneration = 0;
  bool m_tickRunning = false;
  std::function<void()> m_onEnd;
};

}  // namespace moxie::pet_window
