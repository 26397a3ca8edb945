#include "pet_window/clipveil_view.h"

#include <algorithm>
#include <bit>
#include <cmath>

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
  m_ratio = ratio;
  if (pixels != m_pixels) {
    m_pixels = pixels;
    m_content = rect();  // everything drawn at the old size goes
  }
  const PixelBox content{clampedInt(m_frame.contentX), clampedInt(m_frame.contentY),
                         clampedInt(m_frame.contentWidth), clampedInt(m_frame.contentHeight)};
  const bool sized = m_frame.order == engine::PixelOrder::bgra &&
                     int(m_frame.width) == pixels.width() && int(m_frame.height) == pixels.height();
  // A frame made at this size is drawn straight from the texture's pixels, unless mirrored or
  // drawn at a fractional scale, where logical pixels do not land on whole device pixels.
  m_direct = sized && !m_mirrored && ratio == std::round(ratio);
  if (m_direct) {
    m_image = QImage();
  } else if (m_image.size() != pixels) {
    m_image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    m_image.fill(Qt::transparent);
    m_drawn = {};
  }
  if (!m_image.isNull()) m_image.setDevicePixelRatio(ratio);
  const PixelBox drawn =
      m_direct ? box(content, pixels)
      : sized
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

PixelBox ClipveilView::box(PixelBox content, QSize pixels) {
  // In 64 bits: a box may start anywhere and reach past the buffer (the default box does).
  const auto cut = [](int64_t value, int from, int limit) {
    return int(std::clamp<int64_t>(value, from, limit));
  };
  const int left = cut(content.x, 0, pixels.width()), top = cut(content.y, 0, pixels.height());
  const int right = cut(int64_t(content.x) + std::max(content.width, 0), left, pixels.width());
  const int bottom = cut(int64_t(content.y) + std::max(content.height, 0), top, pixels.height());
  return right > left && bottom > top ? PixelBox{left, top, right - left, bottom - top}
                                      : PixelBox{};
}

PixelBox ClipveilView::copy(PixelBox content) {
  // A frame made at this size in this order: its box is copied (reversed when mirrored), and what
  // the previous frame drew outside it is cleared.
  const int width = m_image.width();
  const PixelBox from = box(content, m_image.size());
  const PixelBox to{m_mirrored ? width - from.x - from.width : from.x, from.y, from.width,
                    from.height};
  const auto row = [this](int y) { return reinterpret_cast<uint32_t*>(m_image.scanLine(y)); };
  for (int y = m_drawn.y; y < m_drawn.y + m_drawn.height; ++y)
    std::fill_n(row(y) + m_drawn.x, m_drawn.width, 0u);
  const auto* source = reinterpret_cast<const uint32_t*>(m_frame.buffer);
  for (int y = from.y; y < from.y + from.height; ++y) {
    const uint32_t* in = source + size_t(y) * size_t(width) + size_t(from.x);
    if (m_mirrored)
      std::reverse_copy(in, in + from.width, row(y) + to.x);
    else
      std::copy_n(in, from.width, row(y) + to.x);
  }
  return from.empty() ? PixelBox{} : to;
}

void ClipveilView::paintEvent(QPaintEvent* event) {
  if (!m_textures.isRegistered(m_textureId)) return;
  if (m_stale && takeFrame()) m_needsRescale = true;
  // Another scale without another size (the window moved to another screen): drawn anew.
  if (m_haveFrame && devicePixelRatioF() != m_ratio) m_needsRescale = true;
  if (m_needsRescale) rescale();
  if (!m_direct && m_image.isNull()) return;
  QPainter painter(this);
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  const QRect area = event->rect();
  const qreal ratio = devicePixelRatioF();
  if (m_direct) {
    // Only the frame's box is taken from the texture and the rest of the area cleared, in device
    // pixels, which the whole scale maps logical ones onto.
    const QImage frame(m_frame.buffer, m_pixels.width(), m_pixels.height(),
                       qsizetype(m_pixels.width()) * 4, QImage::Format_ARGB32_Premultiplied);
    const int scale = int(ratio);
    const QRect device(area.topLeft() * scale, area.size() * scale);
    const QRect inside = device & QRect(m_drawn.x, m_drawn.y, m_drawn.width, m_drawn.height);
    const auto logical = [ratio](const QRect& r) {
      return QRectF(r.x() / ratio, r.y() / ratio, r.width() / ratio, r.height() / ratio);
    };
    for (const QRect& part : QRegion(device).subtracted(inside))
      painter.fillRect(logical(part), Qt::transparent);
    if (!inside.isEmpty()) painter.drawImage(logical(inside), frame, QRectF(inside));
  } else {
    painter.drawImage(
        area, m_image,
        QRectF(area.x() * ratio, area.y() * ratio, area.width() * ratio, area.height() * ratio));
  }
  painter.end();
  emit framePainted();
}

}  // namespace moxie::pet_window
