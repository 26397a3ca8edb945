#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCache>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QThreadPool>

namespace moxie::main_window {

// Decodes pictures on worker threads at the size they are drawn, so the library never decodes
// on the GUI thread and never holds a full-size photo for a small card. Results come back on the
// GUI thread to a receiver; a receiver that is gone by then gets nothing. Decoded pictures are
// kept in a small cache by file, size and modification time. The destructor waits for the
// workers, which hold nothing of the loader's.
class ImageLoader {
 public:
  enum class Fit { fill, inside };

  // Pictures larger than this many pixels, or files larger than this, are refused before they
  // are decoded.
  static constexpr qint64 kMaxSourcePixels = 64LL * 1024 * 1024;
  static constexpr qint64 kMaxFileBytes = 64LL * 1024 * 1024;

  ImageLoader();
  ~ImageLoader();
  ImageLoader(const ImageLoader&) = delete;
  ImageLoader& operator=(const ImageLoader&) = delete;

  // Decodes `file` so that it fills (or fits inside) `box` device pixels, never wider than
  // `maxWidth`, honouring the photo's recorded orientation. `done` gets a null image when the file
  // cannot be read. Answers at once from the cache, else later. A request whose `wanted` token has
  // expired by the time a worker takes it is dropped undecoded and unanswered (a newer request
  // replaced it).
  void load(const QString& file, QSize box, Fit fit, int maxWidth, QObject* receiver,
            std::function<void(const QImage&)> done,
            std::optional<std::weak_ptr<void>> wanted = std::nullopt);

  // Drops the decoded pictures it keeps (the widgets keep the ones they show) and gives what that
  // frees back to the system: for a window hidden, maybe for hours.
  void forget();

  // Decoding as the workers do it, for tests.
  static QImage decode(const QString& file, QSize box, Fit fit, int maxWidth);

 private:
  QCache<QString, QImage> m_cache;
  // Receives the workers' answers on the GUI thread; answers still queued when it goes are
  // dropped with it. Outlives the workers: the pool is waited for first.
  QObject m_relay;
  QThreadPool m_pool;
};

}  // namespace moxie::main_window
