#include "pet_window/clipveil_view.h"

#include <algorithm>
#include <bit>

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>

namespace moxie::pet_window {

using clipveil::PixelBox;

namespace {

int clampedInt(size_t value) {
  return int(std::min<size_t>(value, size_t(INT32_MAX)));
}

}  // namespace

ClipveilView::ClipveilView(host::TextureRegistrar& textures, int64_t textureId, QWidget* parent)
    : QWidget(parent), m_textures(textures), m_textureId(textureId) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_NoSystemBackground);
  // Clicks are the window's business (dragging, the menu, click-through).
  setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(&textures, &host::TextureRegistrar::frameAvailable, this, [this](qint64 id) {
    if (id != m_textureId) return;
    if (!isVisible()) {
      m_stale = true;
      return;
    }
    // Painted now: marks are coalesced already, and a queued update would cost the event loop
    // another round for every frame.
    if (takeFrame()) repaint(rescale());
  });
  if (parent) {
    parent->installEventFilter(this);
    setGeometry(parent->rect());
  }
}

void ClipveilView::setMirrored(bool mirrored) {
  if (mirrored == m_mirrored) return;
  m_mirrored = mirrored;
  m_needsRescale = true;
  update();
}

bool ClipveilView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize)
    setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

void ClipveilView::resizeEvent(QResizeEvent*) {
  m_needsRescale = true;
}

bool ClipveilView::takeFrame() {
  m_stale = false;
  const qreal ratio = devicePixelRatioF();
  const auto* frame = m_textures.frame(m_textureId, size_t(qRound(width() * ratio)),
                                       size_t(qRound(height() * ratio)));
  if (!frame || !frame->buffer || frame->width == 0 || frame->height == 0 ||
      frame->width > size_t(INT32_MAX / 4) || frame->height > size_t(INT32_MAX))
    return false;
  m_frame = *frame;
  m_haveFrame = true;
  return true;
}

QRect ClipveilView::rescale() {
  m_needsRescale = false;
  if (!m_haveFrame || !m_textures.isRegistered(m_textureId)) return {};
  const qreal ratio = devicePixelRatioF();
  const QSize pixels(qRound(width() * ratio), qRound(height() * ratio));
  if (pixels.isEmpty()) return {};
  if (m_image.size() != pixels) {
    m_image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    m_image.fill(Qt::transparent);
    m_drawn = {};
    m_content = rect();  // everything the old image showed goes
  }
  m_image.setDevicePixelRatio(ratio);
  const PixelBox content{clampedInt(m_frame.contentX), clampedInt(m_frame.contentY),
                         clampedInt(m_frame.contentWidth), clampedInt(m_frame.contentHeight)};
  const PixelBox drawn =
      m_frame.order == engine::PixelOrder::bgra && int(m_frame.width) == pixels.width() &&
              int(m_frame.height) == pixels.height()
          ? copy(content)
          : m_scaler.scale(m_frame.buffer, int(m_frame.width), int(m_frame.height), content,
                           reinterpret_cast<uint32_t*>(m_image.bits()), pixels.width(),
                           pixels.height(), int(m_image.bytesPerLine()), m_mirrored, m_frame.order);
  m_drawn = drawn;
  const QRect now = drawn.empty() ? QRect()
                                  : QRectF(drawn.x / ratio, drawn.y / ratio, drawn.width / ratio,
                                           drawn.height / ratio)
                                        .toAlignedRect();
  const QRect changed = m_content | now;
  m_content = now;
  return changed;
}

// B, G, R, A bytes are ARGB32 words only on a little-endian machine.
static_assert(std::endian::native == std::endian::little);

PixelBox ClipveilView::copy(PixelBox content) {
  // A frame made at this size in this order: its box is copied as it is (reversed when mirrored),
  // and what the previous frame drew outside it is cleared.
  const int width = m_image.width(), height = m_image.height();
  // In 64 bits: a box may start anywhere and reach past the buffer (the default box does).
  const auto cut = [](int64_t value, int from, int limit) {
    return int(std::clamp<int64_t>(value, from, limit));
  };
  const int left = cut(content.x, 0, width), top = cut(content.y, 0, height);
  const int right = cut(int64_t(content.x) + std::max(content.width, 0), left, width);
  const int bottom = cut(int64_t(content.y) + std::max(content.height, 0), top, height);
  const PixelBox box = m_mirrored ? PixelBox{width - right, top, right - left, bottom - top}
                                  : PixelBox{left, top, right - left, bottom - top};
  const auto row = [this](int y) { return reinterpret_cast<uint32_t*>(m_image.scanLine(y)); };
  for (int y = m_drawn.y; y < m_drawn.y + m_drawn.height; ++y)
    std::fill_n(row(y) + m_drawn.x, m_drawn.width, 0u);
  const auto* source = reinterpret_cast<const uint32_t*>(m_frame.buffer);
  for (int y = top; y < bottom; ++y) {
    const uint32_t* in = source + size_t(y) * size_t(width) + size_t(left);
    uint32_t* out = row(y) + box.x;
    if (m_mirrored)
      std::reverse_copy(in, in + box.width, out);
    else
      std::copy_n(in, box.width, out);
  }
  return box.empty() ? PixelBox{} : box;
}

void ClipveilView::paintEvent(QPaintEvent* event) {
  if (!m_textures.isRegistered(m_textureId)) return;
  if (m_stale && takeFrame()) m_needsRescale = true;
  if (m_needsRescale) rescale();
  if (m_image.isNull()) return;
  QPainter painter(this);
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  const QRect area = event->rect();
  const qreal ratio = m_image.devicePixelRatio();
  painter.drawImage(
      area, m_image,
      QRectF(area.x() * ratio, area.y() * ratio, area.width() * ratio, area.height() * ratio));
  painter.end();
  emit framePainted();
}

}  // namespace moxie::pet_window
