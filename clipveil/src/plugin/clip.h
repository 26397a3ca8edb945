#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "matte/matte_file.h"
#include "moxie/engine/texture_registrar.h"
#include "plugin/frame_clock.h"
#include "plugin/hit_mask.h"

namespace clipveil {

// One opened matte file bound to one pixel-buffer texture, with its playback thread (the frame
// clock), the render step the engine calls for the current frame, and the hit mask behind
// opaqueAt.
//
// Threads: the platform thread calls every public operation but render(); the engine's render
// thread calls render() through the texture; the playback thread only advances currentFrame and
// marks frames available. The clip lives until its texture's unregistration has been confirmed.
class Clip : public std::enable_shared_from_this<Clip> {
 public:
  // Opens `path`, registers the texture and starts the playback thread, paused at frame 0. Empty
  // when the file is not an acceptable matte file.
  static std::shared_ptr<Clip> open(const std::filesystem::path& path,
                                    moxie::engine::TextureRegistrar& textures,
                                    std::shared_ptr<FrameClock> clock);
  Clip(const Clip&) = delete;
  Clip& operator=(const Clip&) = delete;
  // A clip dropped without dispose still stops and joins its thread and unregisters its texture.
  ~Clip();

  int64_t textureId() const { return m_textureId; }
  const MatteHeader& header() const { return m_reader.header(); }

  void play(bool loop);
  void pause();
  // Waits until the clock has stopped by itself or by pause; false when `patience` ran out first.
  bool waitUntilParked(std::chrono::milliseconds patience);
  int32_t currentFrame() const { return m_currentFrame.load(); }
  // Shows frame k (0 ≤ k < frameCount) next, playing on from there; returns the frame now
  // current. Another copy of a clip takes over from this one where it stands.
  int32_t seek(int32_t k);
  // Whether the last rendered frame is opaque (alpha of at least 32) near (u, v).
  bool opaqueAt(double u, double v, double radius);
  // Stops and joins the playback thread, then unregisters the texture; the clip stays alive until
  // the engine confirms that no render can read its canvas any more. Once only.
  void dispose();

  // The render step: frame currentFrame into the canvas, the hit mask rebuilt when the frame
  // changed. Nothing when the frame cannot be rendered.
  const moxie::engine::PixelBuffer* render();

 private:
  Clip(moxie::engine::TextureRegistrar& textures, std::shared_ptr<FrameClock> clock);
  void run();
  void stopThread();
  std::chrono::microseconds frameTime(int32_t k) const;

  moxie::engine::TextureRegistrar& m_textures;
  std::shared_ptr<FrameClock> m_clock;
  MatteReader m_reader;
  std::unique_ptr<CanvasRenderer> m_renderer;  // the canvas; render thread only
  moxie::engine::PixelBuffer m_pixelBuffer;
  std::atomic<int32_t> m_currentFrame{0};
  int64_t m_textureId = -1;
  bool m_registered = false;

  std::mutex m_stateMutex;
  std::condition_variable m_stateSignal;
  bool m_playing = false;
  bool m_loop = true;
  bool m_stop = false;
  std::thread m_thread;

  std::mutex m_maskMutex;
  HitMask m_mask;
  int32_t m_maskFrame = -1;
};

}  // namespace clipveil
