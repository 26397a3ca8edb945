#include "plugin/clip.h"

#include "plugin/free_memory.h"

#include <utility>

namespace clipveil {

namespace {
// 24 frames a second, for frames that state no duration.
constexpr std::chrono::microseconds kDefaultFrameTime{41'666};
// Anything shorter is no duration at all: it would spin the playback thread.
constexpr std::chrono::microseconds kShortestFrameTime{1'000};
}  // namespace

Clip::Clip(moxie::engine::TextureRegistrar& textures, std::shared_ptr<FrameClock> clock)
    : m_textures(textures), m_clock(std::move(clock)) {}

std::shared_ptr<Clip> Clip::open(const std::filesystem::path& path,
                                 moxie::engine::TextureRegistrar& textures,
                                 std::shared_ptr<FrameClock> clock) {
  std::shared_ptr<Clip> clip(new Clip(textures, std::move(clock)));
  if (!clip->m_reader.open(path)) return nullptr;
  const MatteHeader& header = clip->m_reader.header();
  // In the file's own order: what a window surface holds.
  clip->m_renderer =
      std::make_unique<CanvasRenderer>(header.width, header.height, PixelOrder::bgra);
  // The texture renders the clip while it exists; dispose keeps it alive until the unregistration
  // is confirmed, and a clip that goes otherwise takes its texture with it.
  clip->m_textureId = textures.registerTexture([weak = std::weak_ptr<Clip>(clip)](size_t, size_t) {
    const auto alive = weak.lock();
    return alive ? alive->render() : nullptr;
  });
  clip->m_registered = true;
  Clip* raw = clip.get();
  clip->m_thread = std::thread([raw] { raw->run(); });
  return clip;
}

Clip::~Clip() {
  stopThread();
  if (m_registered) m_textures.unregisterTexture(m_textureId, {});
  // The file image and the canvas are its big allocations.
  m_renderer.reset();
  m_reader = MatteReader();
  returnFreedMemory();
}

void Clip::play(bool loop) {
  {
    std::lock_guard lock(m_stateMutex);
    m_loop = loop;
    m_playing = true;
  }
  m_stateSignal.notify_all();
}

void Clip::pause() {
  // No wake-up: a frame wait in progress runs to its deadline, then the thread parks.
  std::lock_guard lock(m_stateMutex);
  m_playing = false;
}

int32_t Clip::seek(int32_t k) {
  if (k < 0 || int64_t(k) >= int64_t(m_reader.header().frameCount)) return m_currentFrame.load();
  {
    std::lock_guard lock(m_stateMutex);
    m_currentFrame.store(k);
  }
  m_textures.markTextureFrameAvailable(m_textureId);
  return k;
}

bool Clip::waitUntilParked(std::chrono::milliseconds patience) {
  std::unique_lock lock(m_stateMutex);
  return m_stateSignal.wait_for(lock, patience, [this] { return !m_playing || m_stop; });
}

bool Clip::opaqueAt(double u, double v, double radius) {
  std::lock_guard lock(m_maskMutex);
  return m_mask.hit(u, v, radius, 32);
}

void Clip::stopThread() {
  {
    std::lock_guard lock(m_stateMutex);
    m_stop = true;
    m_playing = false;
  }
  m_stateSignal.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void Clip::dispose() {
  stopThread();
  if (!std::exchange(m_registered, false)) return;
  m_textures.unregisterTexture(m_textureId, [keep = shared_from_this()] {});
}

const moxie::engine::PixelBuffer* Clip::render() {
  const int32_t k = m_currentFrame.load();
  if (k < 0 || !m_renderer || !m_renderer->render(m_reader, static_cast<uint32_t>(k)))
    return nullptr;
  const ContentBox& drawn = m_renderer->drawn();
  {
    std::lock_guard lock(m_maskMutex);
    if (k != m_maskFrame) {
      m_mask.rebuild(m_renderer->canvas(), m_renderer->width(), m_renderer->height(), drawn.x,
                     drawn.y, drawn.w, drawn.h);
      m_maskFrame = k;
    }
  }
  m_pixelBuffer = {m_renderer->canvas(),
                   m_renderer->width(),
                   m_renderer->height(),
                   drawn.x,
                   drawn.y,
                   drawn.w,
                   drawn.h,
                   moxie::engine::PixelOrder::bgra};
  return &m_pixelBuffer;
}

std::chrono::microseconds Clip::frameTime(int32_t k) const {
  const auto& entries = m_reader.entries();
  if (k < 0 || size_t(k) >= entries.size()) return kDefaultFrameTime;
  // 100-ns units to microseconds; none, a negative one or one too short to wait is the default.
  const std::chrono::microseconds time(entries[size_t(k)].duration / 10);
  return time < kShortestFrameTime ? kDefaultFrameTime : time;
}

void Clip::run() {
  const auto count = static_cast<int64_t>(m_reader.header().frameCount);
  std::unique_lock lock(m_stateMutex);
  for (;;) {
    m_stateSignal.wait(lock, [this] { return m_playing || m_stop; });
    if (m_stop) return;
    int64_t next = int64_t(m_currentFrame.load()) + 1;
    if (next >= count) {
      if (!m_loop) {
        // Stays on the last frame until played again.
        m_playing = false;
        m_stateSignal.notify_all();
        continue;
      }
      next = 0;
    }
    m_currentFrame.exchange(static_cast<int32_t>(next));
    const auto wait = frameTime(static_cast<int32_t>(next));
    lock.unlock();
    m_textures.markTextureFrameAvailable(m_textureId);
    lock.lock();
    // Each deadline counts from the mark of its own frame: a late frame is not caught up.
    if (!m_stop) m_clock->wait(lock, m_stateSignal, wait, [this] { return m_stop; });
  }
}

}  // namespace clipveil
