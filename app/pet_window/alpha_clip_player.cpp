#include "pet_window/alpha_clip_player.h"

#include <exception>

#include "moxie/platform/async.h"

namespace moxie::pet_window {

namespace {
constexpr platform::Millis kDrawnWait{500};
constexpr platform::Millis kWatchTick{100};
}  // namespace

AlphaClipPlayer::AlphaClipPlayer(platform::Scope& scope, Open open)
    : m_scope(scope), m_open(std::move(open)) {}

void AlphaClipPlayer::cancelWatch() {
  m_watch.cancel();
  ++m_watchGeneration;
  m_onEnd = {};
}

QCoro::Task<> AlphaClipPlayer::play(std::filesystem::path file, bool loop,
                                    std::function<void()> onEnd) {
  // Opened first: a clip that cannot be opened leaves the one on screen watched as it was.
  auto controller = co_await m_open(file);
  cancelWatch();
  auto old = m_current.value();
  m_current.set(controller);
  m_currentFile = std::move(file);
  m_loop = loop;
  co_await takeOver(controller, std::move(old));
  co_await controller->play(loop);
  if (!loop && onEnd) startWatch(controller, std::move(onEnd));
}

QCoro::Task<> AlphaClipPlayer::takeOver(std::shared_ptr<Controller> controller,
                                        std::shared_ptr<Controller> old) {
  if (m_nextFrameDrawn) {
    try {
      co_await platform::withTimeout(kDrawnWait, m_nextFrameDrawn(), "no frame drawn");
    } catch (const platform::TimeoutError&) {
      // Half a second is long enough: the old clip goes anyway.
    }
  }
  if (old) co_await old->dispose();
}

QCoro::Task<> AlphaClipPlayer::replace(std::filesystem::path file) {
  const auto old = m_current.value();
  if (!old || !m_loop) co_return;
  auto controller = co_await m_open(file);
  // Not on screen yet: a copy that fails to take over is disposed of, not left open.
  std::exception_ptr failure;
  try {
    // Where the old copy stands by now; another clip may have taken the screen meanwhile.
    const int32_t frame = m_current.value() == old ? co_await old->currentFrame() : -1;
    if (m_current.value() == old) co_await controller->seek(frame);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure || m_current.value() != old) {
    co_await controller->dispose();
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  m_current.set(controller);
  m_currentFile = std::move(file);
  co_await takeOver(controller, old);
  // A play that began meanwhile has this copy's disposal in hand.
  if (m_current.value() == controller) co_await controller->play(true);
}

QCoro::Task<bool> AlphaClipPlayer::opaqueAt(double u, double v) const {
  // Held for the call: a clip switched meanwhile is disposed only after the answer.
  const auto clip = m_current.value();
  if (!clip) co_return false;
  co_return co_await clip->opaqueAt(u, v);
}

QCoro::Task<> AlphaClipPlayer::dispose() {
  cancelWatch();
  auto old = m_current.value();
  if (!old) co_return;
  m_current.set(nullptr);
  m_currentFile.clear();
  co_await old->dispose();
}

void AlphaClipPlayer::startWatch(std::shared_ptr<Controller> watched, std::function<void()> onEnd) {
  cancelWatch();
  m_onEnd = std::move(onEnd);
  const uint64_t generation = m_watchGeneration;
  m_watch = m_scope.scheduleEvery(kWatchTick, [this, watched, generation] {
    // One question at a time; a slow answer skips ticks instead of piling them up.
    if (!m_tickRunning) tick(watched, generation);
  });
}

QCoro::Task<> AlphaClipPlayer::tick(std::shared_ptr<Controller> watched, uint64_t generation) {
  if (m_current.value() != watched) {
    cancelWatch();
    co_return;
  }
  m_tickRunning = true;
  int32_t frame = 0;
  try {
    frame = co_await watched->currentFrame();
  } catch (const std::exception&) {
    m_tickRunning = false;
    if (generation == m_watchGeneration) cancelWatch();
    co_return;
  }
  m_tickRunning = false;
  if (generation != m_watchGeneration) co_return;
  if (frame >= watched->frameCount() - 1 && m_current.value() == watched) {
    auto onEnd = std::move(m_onEnd);
    cancelWatch();
    if (onEnd) onEnd();
  }
}

}  // namespace moxie::pet_window
