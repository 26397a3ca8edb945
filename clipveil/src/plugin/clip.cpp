#include "plugin/clip.h"

#include <utility>

namespace clipveil {

namespace {
// 24 frames a second, for frames that state no duration.
constexpr std::chrono::microseconds kDefaultFrameTime{41'666};
}  // namespace

Clip::Clip(moxie::engine::TextureRegistrar& textures, std::shared_ptr<FrameClock> clock)
    : m_textures(textures), m_clock(std::move(clock)) {}

std::shared_ptr<Clip> Clip::open(const std::filesystem::path& path,
                                 moxie::engine::TextureRegistrar& textures,
                                 std::shared_ptr<FrameClock> clock) {
  std::shared_ptr<Clip> clip(new Clip(textures, std::move(clock)));
  if (!clip->m_reader.open(path)) return nullptr;
  const MatteHeader& header = clip->m_reader.header();
  clip->m_renderer = std::make_unique<CanvasRenderer>(header.width, header.height);
  // The texture reads the clip for as long as it is registered; dispose keeps the clip alive
  // until the unregistration is confirmed.
  Clip* raw = clip.get();
  clip->m_textureId = textures.registerTexture([raw](size_t, size_t) { return raw->render(); });
  clip->m_registered = true;
  clip->m_thread = std::thread([raw] { raw->run(); });
  return clip;
}

Clip::~Clip() {
  stopThread();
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
  {
    std::lock_guard lock(m_maskMutex);
    if (k != m_maskFrame) {
      const ContentBox& drawn = m_renderer->drawn();
      m_mask.rebuild(m_renderer->canvas(), m_renderer->width(), m_renderer->height(), drawn.x,
                     drawn.y, drawn.w, drawn.h);
      m_maskFrame = k;
    }
  }
  m_pixelBuffer = {m_renderer->canvas(), m_renderer->width(), m_renderer->height()};
  return &m_pixelBuffer;
}

std::chrono::microseconds Clip::frameTime(int32_t k) const {
  const auto& entries = m_reader.entries();
  // A negative duration is as good as none: it would spin the thread.
  if (k < 0 || size_t(k) >= entries.size() || entries[size_t(k)].duration <= 0)
    return kDefaultFrameTime;
  // 100-ns units to microseconds.
  return std::chrono::microseconds(entries[size_t(k)].duration / 10);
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
