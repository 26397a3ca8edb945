#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include <qcoro/qcorotask.h>

#include "pet_window/alpha_clip_player.h"
#include "services/matte_cache.h"

namespace moxie::pet_window {

// Plays each clip from its copy at the size the pet is shown, once there is one, so that a frame
// on screen is a decompression and nothing else. Until the copy exists the clip plays from its
// matte file (scaled as it is drawn) while the copy is made in the background; when it lands and
// its clip still loops on screen at that size, it takes over where the clip stands. Lives in the
// pet window's scope.
class SizedClips {
 public:
  struct Deps {
    services::MatteCache& cache;
    AlphaClipPlayer& player;
    // The pet's edge on screen in device pixels; 0 while unknown.
    std::function<int()> edge;
  };

  explicit SizedClips(Deps deps) : m_deps(std::move(deps)) {}

  // The file to play for the clip `clip`: its copy at the current edge when cached, else its matte
  // file (built first when needed; the copy is then made).
  QCoro::Task<std::filesystem::path> ensure(std::filesystem::path clip);
  // The pet is shown at another size: the clip on screen goes back to its matte file until its
  // copy at the new size exists, or straight to that copy when it does.
  void edgeChanged();

 private:
  QCoro::Task<> makeCopy(std::filesystem::path clip, int edge);
  QCoro::Task<> resize(std::filesystem::path clip, int edge);
  // After a copy at `edge` took over: catches up with the size shown now.
  void followEdge(int edge);
  // The clip whose file is on screen, if this handed the file out.
  const std::filesystem::path* clipOnScreen() const;

  Deps m_deps;
  std::map<std::filesystem::path, std::filesystem::path> m_clipOf;  // file handed out → clip
  std::set<std::pair<std::filesystem::path, int>> m_making;
};

}  // namespace moxie::pet_window
