#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace moxie::engine {

// The byte order of a pixel buffer's premultiplied pixels. B, G, R, A is what a little-endian
// window surface holds (Qt's ARGB32_Premultiplied), so such frames are drawn without conversion.
enum class PixelOrder : uint8_t { rgba, bgra };

// Tightly packed premultiplied pixels, stride width × 4, owned by the texture's owner.
struct PixelBuffer {
  const uint8_t* buffer = nullptr;
  size_t width = 0;
  size_t height = 0;
  // Every pixel outside this box is fully transparent, so a view may skip it (a frame that fills a
  // fraction of a large canvas is then cheap to draw). The default box covers the whole buffer.
  size_t contentX = 0;
  size_t contentY = 0;
  size_t contentWidth = SIZE_MAX;
  size_t contentHeight = SIZE_MAX;
  PixelOrder order = PixelOrder::rgba;
};

// Called on the engine's render thread (here the GUI thread, while a view paints) with the size the
// view wants (which may be ignored); returns the current frame or nullptr when there is no new
// content. The buffer must stay valid until the next call that returns a frame, or the
// unregistration.
using PixelBufferCallback = std::function<const PixelBuffer*(size_t width, size_t height)>;

class TextureRegistrar {
 public:
  virtual ~TextureRegistrar() = default;
  // Returns a new texture id (never reused within the engine's lifetime).
  virtual int64_t registerTexture(PixelBufferCallback callback) = 0;
  // Thread-safe. Schedules a repaint of every view that shows the texture; false for an unknown id.
  // Marks are coalesced: at most one repaint per texture is pending, and none reaches a view once
  // the texture is unregistered.
  virtual bool markTextureFrameAvailable(int64_t textureId) = 0;
  // Engine thread. After `done` has run (on the engine's thread), the callback of `textureId` is
  // never called again.
  virtual void unregisterTexture(int64_t textureId, std::function<void()> done) = 0;
};

}  // namespace moxie::engine
