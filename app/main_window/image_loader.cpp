#include "main_window/image_loader.h"

#include <cmath>

#include <QFileInfo>
#include <QImageReader>
#include <QMetaObject>

namespace moxie::main_window {

namespace {

QString cacheKey(const QString& file, QSize box, ImageLoader::Fit fit, int maxWidth) {
  const QFileInfo info(file);
  return QStringLiteral("%1|%2x%3|%4|%5|%6|%7")
      .arg(file)
      .arg(box.width())
      .arg(box.height())
      .arg(static_cast<int>(fit))
      .arg(maxWidth)
      .arg(info.lastModified().toMSecsSinceEpoch())
      .arg(info.size());
}

}  // namespace

ImageLoader::ImageLoader() : m_cache(64 * 1024) {
  m_pool.setMaxThreadCount(2);
}

ImageLoader::~ImageLoader() {
  m_pool.clear();
  m_pool.waitForDone();
}

QImage ImageLoader::decode(const QString& file, QSize box, Fit fit, int maxWidth) {
  const QFileInfo info(file);
  if (!info.isFile() || box.isEmpty()) return {};
  QImageReader reader(file);
  reader.setAutoTransform(true);
  QSize source = reader.size();
  if (!source.isValid() || static_cast<qint64>(source.width()) * source.height() > kMaxSourcePixels)
    return {};
  // Orientations 5 to 8 swap the sides.
  if (reader.transformation() & QImageIOHandler::TransformationRotate90) source.transpose();
  const double scaleX = double(box.width()) / source.width();
  const double scaleY = double(box.height()) / source.height();
  double scale = fit == Fit::fill ? std::max(scaleX, scaleY) : std::min(scaleX, scaleY);
  if (maxWidth > 0) scale = std::min(scale, double(maxWidth) / source.width());
  scale = std::min(scale, 1.0);
  QSize target(std::max(1, int(std::lround(source.width() * scale))),
               std::max(1, int(std::lround(source.height() * scale))));
  // The reader scales before it rotates.
  if (reader.transformation() & QImageIOHandler::TransformationRotate90) target.transpose();
  reader.setScaledSize(target);
  QImage image = reader.read();
  if (image.isNull()) return {};
  return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void ImageLoader::load(const QString& file, QSize box, Fit fit, int maxWidth, QObject* receiver,
                       std::function<void(const QImage&)> done) {
  const QString key = cacheKey(file, box, fit, maxWidth);
  if (const QImage* cached = m_cache.object(key)) {
    done(*cached);
    return;
  }
  QPointer<QObject> target(receiver);
  QObject* relay = &m_relay;
  m_pool.start([file, box, fit, maxWidth, key, target, relay, done = std::move(done),
                this]() mutable {
    QImage image = decode(file, box, fit, maxWidth);
    QMetaObject::invokeMethod(
        relay,
        [image = std::move(image), key, target = std::move(target), done = std::move(done), this] {
          if (!image.isNull()) {
            const auto cost = static_cast<int>(image.sizeInBytes() / 1024) + 1;
            m_cache.insert(key, new QImage(image), cost);
          }
          if (target) done(image);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace moxie::main_window
