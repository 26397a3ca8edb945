/*
 * Turns chosen image files into upright, size-limited JPEGs with square previews, and shows the
 * dialog that chooses them. A photo passes through reading, decoding, scaling, flattening and
 * encoding, and a failed step throws PhotoPrepError or its subclass PhotoTooLarge. PhotoWorker
 * runs that chain on its own thread and hands the result or the exception back to the awaiting
 * coroutine. allowPhotoSizedImages has to run before large photos are decoded, or Qt's lower
 * default allocation limit still applies.
 */
#include "main_window/photo_prep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QImageReader>
#include <QImageWriter>
#include <QLineEdit>
#include <QMetaObject>
#include <QPainter>
#include <QPushButton>
#include <QStandardPaths>
#include <QTreeView>
#include <QUrl>

#include "domain/custom_form.h"
#include "main_window/library_widgets.h"
#include "moxie/platform/future.h"
#include "theme/style_sheets.h"

namespace moxie::main_window {

namespace {

QImage decodeUpright(const std::string& bytes) {
  // Wraps the caller's bytes without copying them, so they must stay alive and unchanged until the
  // read below is done.
  QByteArray data = QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size()));
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) throw PhotoPrepError();
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  const QSize size = reader.size();  // as stored, before the recorded orientation
  if (!size.isValid()) throw PhotoPrepError();
  // Widened before multiplying: two large int sides could overflow int and slip under the limit.
  const int64_t pixels = int64_t(size.width()) * size.height();
  if (pixels > kMaxPhotoPixels) {
    // Decoded straight to the size it is prepared at: JPEG scales while it decodes, so the whole
    // picture is never held.
    const bool jpeg = reader.format() == "jpeg" || reader.format() == "jpg";
    if (!jpeg || pixels > kMaxScaledPhotoPixels) throw PhotoTooLarge();
    // A 12000 x 9000 JPEG has 108,000,000 pixels, over the limit of 67,108,864, and is decoded at
    // 2048 x 1536. The scaled size is given in the stored orientation, because Qt applies the
    // recorded rotation after scaling.
    const auto [width, height] = domain::preparedSize(size.width(), size.height());
    reader.setScaledSize(QSize(width, height));
  }
  QImage image = reader.read();
  if (image.isNull()) throw PhotoPrepError();
  return image;
}

QImage preparedImage(const std::string& bytes) {
  QImage image = decodeUpright(bytes);
  // Measured again on the upright picture, since a quarter turn swaps the sides. The aspect ratio
  // can be ignored below because both target sides are already worked out.
  const auto [width, height] = domain::preparedSize(image.width(), image.height());
  if (width != image.width() || height != image.height())
    image = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // JPEG stores no transparency, so the picture is painted onto an opaque white one of the same
  // size first.
  if (image.hasAlphaChannel()) {
    QImage flat(image.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    QPainter painter(&flat);
    painter.drawImage(0, 0, image);
    // The painter must let go of the image before it is moved away.
    painter.end();
    image = std::move(flat);
  }
  return image;
}

std::string encodeJpeg(const QImage& image) {
  QByteArray encoded;
  QBuffer out(&encoded);
  if (!out.open(QIODevice::WriteOnly)) throw PhotoPrepError();
  QImageWriter writer(&out, "jpeg");
  writer.setQuality(88);
  if (!writer.write(image)) throw PhotoPrepError();
  return encoded.toStdString();
}

QImage previewOf(const QImage& image) {
  // The middle square first: scaling a sliver to cover the square would make it huge.
  const int side = std::min(image.width(), image.height());
  // For a 2048 x 1536 picture the side is 1536 and the crop starts at x = 256, y = 0, cutting
  // equal strips from left and right.
  return image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side)
      .scaled(kPreviewSide, kPreviewSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

std::string prepPhoto(const std::string& bytes) {
  return encodeJpeg(preparedImage(bytes));
}

PreparedPhoto prepPhotoWithPreview(const std::string& bytes) {
  // Decoded once for both results, and the preview is cut from the pixels before JPEG compression.
  const QImage image = preparedImage(bytes);
  return {encodeJpeg(image), previewOf(image)};
}

void allowPhotoSizedImages() {
  // Qt counts this limit in megabytes: 64 Mi pixels at 4 bytes each make 256, plus one to spare,
  // so 257.
  QImageReader::setAllocationLimit(int(kMaxPhotoPixels * 4 / (1024 * 1024)) + 1);
}

std::string readPhotoFile(const std::filesystem::path& path) {
  // A FIFO or a device in the place of a photo is neither opened nor read; the open file is
  // checked again, in case it changed in between.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) throw PhotoPrepError();
  // Without O_NONBLOCK, opening a FIFO swapped in after the check above would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw PhotoPrepError();
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size > kMaxPhotoFileBytes) {
    ::close(fd);
    throw PhotoPrepError();
  }
  std::string bytes;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // Counted again while reading, because the file can grow after its size was checked. A file of
    // exactly the limit passes.
    if (got < 0 || int64_t(bytes.size()) + got > kMaxPhotoFileBytes) {
      ::close(fd);
      throw PhotoPrepError();
    }
    if (got == 0) break;
    bytes.append(chunk, size_t(got));
  }
  ::close(fd);
  return bytes;
}

PhotoWorker::PhotoWorker(platform::Scope& scope) : m_scope(scope) {
  // A single thread means at most one photo is being read and decoded at a time, which bounds the
  // memory used.
  m_pool.setMaxThreadCount(1);
}

PhotoWorker::~PhotoWorker() {
  // Jobs not yet started are dropped; only the running one is waited for. It may still post to
  // m_relay, which is declared before the pool and so destroyed after it.
  m_pool.clear();
  m_pool.waitForDone();
}

QCoro::Task<PreparedPhoto> PhotoWorker::prepare(PickedFile file) {
  platform::Promise<PreparedPhoto> promise(m_scope);
  // Taken before the promise is moved into the job.
  auto future = promise.future();
  QObject* relay = &m_relay;
  // The promise is only ever touched on the GUI thread: the worker hands it straight back.
  m_pool.start([path = file.path, promise = std::move(promise), relay]() mutable {
    std::optional<PreparedPhoto> prepared;
    std::exception_ptr error;
    try {
      prepared = prepPhotoWithPreview(readPhotoFile(path));
    } catch (const std::exception&) {
      // Keeps the exception's own type, so PhotoTooLarge can still be told apart. From here on,
      // either the error or the prepared photo is set, which the dereference below relies on.
      error = std::current_exception();
    }
    QMetaObject::invokeMethod(
        relay,
        [promise = std::move(promise), prepared = std::move(prepared), error]() mutable {
          if (error)
            promise.reject(error);
          else
            promise.resolve(std::move(*prepared));
        },
        Qt::QueuedConnection);
  });
  co_return co_await future;
}

QCoro::Task<std::vector<PickedFile>> pickPhotosFromDisk(QWidget& parent, platform::Scope& scope) {
  // Qt's own dialog: the same on every desktop, reachable by assistive technology, and styled
  // like the rest of the library.
  auto* dialog = new QFileDialog(&parent, QStringLiteral("选择照片"));
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setViewMode(QFileDialog::Detail);
  const QString home = QDir::homePath();
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  // The empty check matters: QDir reads an empty path as the working directory, which would pass
  // as existing.
  const bool hasPictures = !pictures.isEmpty() && QDir(pictures).exists();
  dialog->setDirectory(hasPictures ? pictures : home);
  QList<QUrl> places{QUrl::fromLocalFile(home)};
  if (hasPictures) places << QUrl::fromLocalFile(pictures);
  dialog->setSidebarUrls(places);
  // Exactly what the form asks for; the dialog matches the patterns regardless of case.
  dialog->setNameFilter(QStringLiteral("JPG/PNG 图片 (*.jpg *.jpeg *.png)"));
  // Leaves 48 pixels of the window free in each direction: over a 780 x 520 window the dialog
  // becomes 732 x 472.
  dialog->resize(QSize(760, 500).boundedTo(parent.window()->size() - QSize(48, 48)));
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName("photo-dialog");
  theme::styleFileDialog(*dialog);
  // Named for assistive technology, which drives the dialog by these.
  if (auto* file = dialog->findChild<QLineEdit*>("fileNameEdit"))
    nameControl(*file, QStringLiteral("文件名"), QStringLiteral("photo-dialog-file"));
  if (auto* files = dialog->findChild<QTreeView*>("treeView"))
    nameControl(*files, QStringLiteral("文件"), QStringLiteral("photo-dialog-files"));
  if (auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox"))
    if (auto* open = buttons->button(QDialogButtonBox::Open))
      nameControl(*open, open->text().remove('&'), QStringLiteral("photo-dialog-open"));
  platform::Promise<std::vector<PickedFile>> chosen(scope);
  // The paths are copied out here, while the dialog still exists, because it deletes itself on
  // closing. Cancelling resolves with an empty list rather than an error.
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen](int result) {
    std::vector<PickedFile> files;
    if (result == QDialog::Accepted)
      for (const QString& file : dialog->selectedFiles()) {
        const std::filesystem::path path(file.toStdString());
        files.push_back({path.filename().string(), path});
      }
    chosen.resolve(std::move(files));
  });
  // Returns at once; the coroutine then waits for the finished handler while the event loop keeps
  // running.
  dialog->open();
  co_return co_await chosen.future();
}

}  // namespace moxie::main_window
