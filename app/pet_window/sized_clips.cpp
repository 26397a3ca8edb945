/*
 * Picks the file that stands for a clip on screen and swaps in a better one when it is ready. Each
 * path is recorded in m_clipOf before it is handed out, so the player's current file can be traced
 * back to its clip after a wait. Both ensure and edgeChanged, through resize, use a cached copy if
 * there is one and otherwise start from the matte file and leave the rest to makeCopy.
 */
#include "pet_window/sized_clips.h"

#include "services/detached.h"
#include "services/log.h"

namespace moxie::pet_window {

QCoro::Task<std::filesystem::path> SizedClips::ensure(std::filesystem::path clip) {
  const int edge = m_deps.edge();
  if (edge > 0) {
    if (auto sized = m_deps.cache.cachedSized(clip, edge)) {
      m_clipOf[*sized] = clip;
      co_return *sized;
    }
  }
  auto matte = co_await m_deps.cache.ensure(clip);
  m_clipOf[matte] = clip;
  if (edge > 0) services::detached(makeCopy(clip, edge), log::petWindow(), "sized copy");
  co_return matte;
}

const std::filesystem::path* SizedClips::clipOnScreen() const {
  const auto it = m_clipOf.find(m_deps.player.currentFile());
  return it == m_clipOf.end() ? nullptr : &it->second;
}

QCoro::Task<> SizedClips::makeCopy(std::filesystem::path clip, int edge) {
  // A second request for the same clip and edge ends here and leaves the takeover to the first.
  // The pair is erased on failure too, so a later request can try again.
  if (!m_making.emplace(clip, edge).second) co_return;
  std::filesystem::path sized;
  try {
    sized = co_await m_deps.cache.ensureSized(clip, edge);
  } catch (...) {
    m_making.erase({clip, edge});
    throw;
  }
  m_making.erase({clip, edge});
  m_clipOf[sized] = clip;
  // Read afresh, since clip and edge may have changed during the wait: a copy made for edge 200 is
  // recorded but not played if the edge is now 300.
  const auto* onScreen = clipOnScreen();
  if (edge != m_deps.edge() || !onScreen || *onScreen != clip ||
      m_deps.player.currentFile() == sized)
    co_return;
  co_await m_deps.player.replace(sized);
  followEdge(edge);
}

void SizedClips::followEdge(int edge) {
  // The pet was resized while that copy took over, and another takeover may have lost to it.
  if (edge != m_deps.edge()) edgeChanged();
}

void SizedClips::edgeChanged() {
  const auto* onScreen = clipOnScreen();
  const int edge = m_deps.edge();
  if (!onScreen || edge <= 0) return;
  services::detached(resize(*onScreen, edge), log::petWindow(), "resized clip");
}

QCoro::Task<> SizedClips::resize(std::filesystem::path clip, int edge) {
  if (auto sized = m_deps.cache.cachedSized(clip, edge)) {
    m_clipOf[*sized] = clip;
    if (m_deps.player.currentFile() != *sized) co_await m_deps.player.replace(*sized);
    followEdge(edge);
    co_return;
  }
  // Scaled as it is drawn meanwhile, from the full frames rather than from another size's copy.
  auto matte = co_await m_deps.cache.ensure(clip);
  m_clipOf[matte] = clip;
  const auto* onScreen = clipOnScreen();
  if (onScreen && *onScreen == clip && m_deps.player.currentFile() != matte)
    co_await m_deps.player.replace(matte);
  co_await makeCopy(clip, edge);
}

}  // namespace moxie::pet_window
