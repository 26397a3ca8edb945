#include "pet_window/clipveil_view.h"

#include <QEvent>
#include <QPainter>

namespace moxie::pet_window {

ClipveilView::ClipveilView(host::TextureRegistrar& textures, int64_t textureId, QWidget* parent)
    : QWidget(parent), m_textures(textures), m_textureId(textureId) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_NoSystemBackground);
  // Clicks are the window's business (dragging, the menu, click-through).
  setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(&textures, &host::TextureRegistrar::frameAvailable, this, [this](qint64 id) {
    if (id == m_textureId) update();
  });
  if (parent) {
    parent->installEventFilter(this);
    setGeometry(parent->rect());
  }
}

void ClipveilView::setMirrored(bool mirrored) {
  if (mirrored == m_mirrored) return;
  m_mirrored = mirrored;
  update();
}

bool ClipveilView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize)
    setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

void ClipveilView::paintEvent(QPaintEvent*) {
  if (!m_textures.isRegistered(m_textureId)) return;
  if (const auto* frame = m_textures.frame(m_textureId, size_t(width()), size_t(height()))) {
    m_frame = QImage(frame->buffer, int(frame->width), int(frame->height), int(frame->width) * 4,
                     QImage::Format_RGBA8888_Premultiplied);
  }
  if (m_frame.isNull()) return;
  QPainter painter(this);
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, m_frame.size() != size());
  if (m_mirrored) {
    painter.translate(width(), 0);
    painter.scale(-1, 1);
  }
  painter.drawImage(QRect(QPoint(0, 0), size()), m_frame);
  painter.end();
  emit framePainted();
}

}  // namespace moxie::pet_window
