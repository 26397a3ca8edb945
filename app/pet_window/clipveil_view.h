#pragma once

#include <cstdint>

#include <QImage>
#include <QWidget>

#include "moxie/host/engine.h"

namespace moxie::pet_window {

// Draws one external texture of its window's engine, filling its parent, optionally mirrored.
// Each paint asks the texture for its current frame (the plugin's render step); a frame is
// repainted whenever the plugin marks a new one. GUI thread only; the view must go before its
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
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  host::TextureRegistrar& m_textures;
  int64_t m_textureId;
  bool m_mirrored = false;
  // The last frame the texture gave; it stays valid while the texture is registered.
  QImage m_frame;
};

}  // namespace moxie::pet_window
