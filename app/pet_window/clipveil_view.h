#pragma once

#include <cstdint>

#include <QImage>
#include <QRect>
#include <QWidget>

#include "matte/frame_scaler.h"
#include "moxie/host/engine.h"

namespace moxie::pet_window {

// Draws one external texture of its window's engine, filling its parent, optionally mirrored.
// When the plugin marks a new frame the view takes it (the plugin's render step), scales it to
// its own size in device pixels (or copies it, when the clip was made at that size) and repaints
// only where the old or the new frame has content; a hidden view takes the frame when it next
// paints. GUI thread only; the view must go before its
// texture is unregistered, or stops drawing once it is.
class ClipveilView final : public QWidget {
  Q_OBJECT
 public:
  ClipveilView(host::TextureRegistrar& textures, int64_t textureId, QWidget* parent);

  int64_t textureId() const { return m_textureId; }
  void setMirrored(bool mirrored);
  bool isMirrored() const { return m_mirrored; }

 signals:
  // A paint has drawn a frame of the texture.
  void framePainted();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Takes the texture's frame if it has a new one; false when there is none.
  bool takeFrame();
  // Makes the last frame ready to draw (scaled or copied into m_image, or drawn from the texture
  // as it is); returns the part of the view that changed.
  QRect rescale();
  // The content box cut to a frame of the given size.
  static clipveil::PixelBox box(clipveil::PixelBox content, QSize pixels);
  // Copies a frame of m_image's own size and order into it (reversed when mirrored); returns
  // where it drew.
  clipveil::PixelBox copy(clipveil::PixelBox content);

  host::TextureRegistrar& m_textures;
  int64_t m_textureId;
  bool m_mirrored = false;
  bool m_stale = true;          // a frame was marked while the view could not take it
  bool m_needsRescale = false;  // the size or the mirroring changed since m_image was made
  // The last frame the texture gave; its pixels stay valid while the texture is registered.
  engine::PixelBuffer m_frame;
  bool m_haveFrame = false;
  clipveil::FrameScaler m_scaler;
  QSize m_pixels;              // the view's size in device pixels when last drawn
  qreal m_ratio = 0;           // and its device pixel ratio
  bool m_direct = false;       // the frame is drawn from the texture's pixels, not m_image
  QImage m_image;              // otherwise the frame at the view's size in device pixels
  QRect m_content;             // where the frame may be non-transparent, in the view's coordinates
  clipveil::PixelBox m_drawn;  // the same in device pixels
};

}  // namespace moxie::pet_window
