#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QImage>
#include <QObject>
#include <QThreadPool>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "moxie/platform/scope.h"

namespace moxie::main_window {

// A photo that cannot be prepared: not an image, too large, or not readable.
class PhotoPrepError : public std::runtime_error {
 public:
  PhotoPrepError() : std::runtime_error("PhotoPrepError") {}
};

// A picture larger than can be prepared: more than kMaxPhotoPixels in a format that cannot be
// decoded at a reduced scale, or more than kMaxScaledPhotoPixels in any.
class PhotoTooLarge : public PhotoPrepError {};

// A file the user chose; read only when it is prepared, so a long selection costs nothing.
struct PickedFile {
  std::string name;  // the last component of its path
  std::filesystem::path path;
};

// A photo ready to upload, and a square preview of it for the form.
struct PreparedPhoto {
  std::string jpeg;
  QImage preview;
};

inline constexpr int64_t kMaxPhotoFileBytes = 64LL * 1024 * 1024;
// Checked on the image's header before decoding: a small file claiming a huge picture is refused,
// never allocated.
inline constexpr int64_t kMaxPhotoPixels = 64LL * 1024 * 1024;
// A JPEG past kMaxPhotoPixels (a 108-megapixel phone photo) is decoded at a reduced scale, an
// eighth of each side at most: so large at most, and its decode still fits kMaxPhotoPixels.
inline constexpr int64_t kMaxScaledPhotoPixels = 64 * kMaxPhotoPixels;
inline constexpr int kPreviewSide = 200;

// Lets Qt's image readers allocate any picture of up to kMaxPhotoPixels (by default they refuse
// more than 128 MB, about 32 Mpx, which many phones take). Process-wide: called once at start,
// before any thread decodes.
void allowPhotoSizedImages();

// Upright by the photo's recorded orientation, at most 2048 on its longer side (area average),
// over white where it was transparent, JPEG at quality 88. Throws PhotoPrepError.
std::string prepPhoto(const std::string& bytes);
PreparedPhoto prepPhotoWithPreview(const std::string& bytes);
// The whole file: a regular file of at most kMaxPhotoFileBytes, opened without blocking.
// Throws PhotoPrepError.
std::string readPhotoFile(const std::filesystem::path& path);

// Reads and prepares photos on a worker thread, one after another, so the window stays
// responsive. Results settle in the window's scope; the destructor waits for the worker.
class PhotoWorker {
 public:
  explicit PhotoWorker(platform::Scope& scope);
  ~PhotoWorker();
  PhotoWorker(const PhotoWorker&) = delete;
  PhotoWorker& operator=(const PhotoWorker&) = delete;

  // Throws PhotoPrepError.
  QCoro::Task<PreparedPhoto> prepare(PickedFile file);

 private:
  platform::Scope& m_scope;
  // Receives the worker's answers on the GUI thread; outlives the worker (waited for first).
  QObject m_relay;
  QThreadPool m_pool;
};

// The file-open dialog over `parent`, several files allowed; the files in the dialog's order, none
// when it is cancelled.
QCoro::Task<std::vector<PickedFile>> pickPhotosFromDisk(QWidget& parent, platform::Scope& scope);

}  // namespace moxie::main_window
