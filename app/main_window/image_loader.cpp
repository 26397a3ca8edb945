/*
 * Decodes picture files on two worker threads and hands the results back through an event queue.
 * load answers from m_cache when it can; otherwise a worker runs decode and posts the image to
 * m_relay, whose queued lambda fills the cache and calls `done`. The cache is touched in load,
 * forget and that lambda but not by the workers, so it has no lock; load and forget must therefore
 * run on the thread m_relay lives in.
 */
#include "main_window/image_loader.h"

#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMetaObject>

namespace moxie::main_window {

namespace {

// Time and length are read from the disk on each call, so a file rewritten with a new time or
// length misses its old entry.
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
  // Requests still waiting are taken off the queue first, so the wait is only for decodes already
  // running.
  m_pool.clear();
  m_pool.waitForDone();
}

void ImageLoader::forget() {
  m_cache.clear();
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

QImage ImageLoader::decode(const QString& file, QSize box, Fit fit, int maxWidth) {
  if (box.isEmpty()) return {};
  // Opened without blocking and checked on the open file: a FIFO or a device put in the place of
  // a picture can neither hold a worker (and so the quit that waits for it) nor be read.
  const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMaxFileBytes) {
    ::close(fd);
    return {};
  }
  QFile device;
  if (!device.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return {};
  }
  QImageReader reader(&device);
  reader.setAutoTransform(true);
  QSize source = reader.size();
  if (!source.isValid() || static_cast<qint64>(source.width()) * source.height() > kMaxSourcePixels)
    return {};
  // Orientations 5 to 8 swap the sides.
  if (reader.transformation() & QImageIOHandler::TransformationRotate90) source.transpose();
  const double scaleX = double(box.width()) / source.width();
  const double scaleY = double(box.height()) / source.height();
  // fill takes the larger ratio, inside the smaller: a 4000 × 3000 source in a 400 × 400 box gives
  // 533 × 400 or 400 × 300. maxWidth can then lower the scale, and the cap at 1 keeps small
  // pictures from being enlarged.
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
                       std::function<void(const QImage&)> done,
                       std::optional<std::weak_ptr<void>> wanted) {
  const QString key = cacheKey(file, box, fit, maxWidth);
  if (const QImage* cached = m_cache.object(key)) {
    done(*cached);
    return;
  }
  QPointer<QObject> target(receiver);
  QObject* relay = &m_relay;
  m_pool.start([file, box, fit, maxWidth, key, target, relay, done = std::move(done),
                wanted = std::move(wanted), this]() mutable {
    if (wanted && wanted->expired()) return;
    QImage image = decode(file, box, fit, maxWidth);
    QMetaObject::invokeMethod(
        relay,
        [image = std::move(image), key, target = std::move(target), done = std::move(done), this] {
          if (!image.isNull()) {
            // Costs are in KiB against the 65536 given to the constructor, 64 MiB in all; a 400 ×
            // 300 image has 480000 bytes and costs 468 + 1 = 469.
            const auto cost = static_cast<int>(image.sizeInBytes() / 1024) + 1;
            m_cache.insert(key, new QImage(image), cost);
          }
          if (target) done(image);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace moxie::main_window
