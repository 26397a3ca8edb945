/*
 * Reads and writes whole files so that a crash or a second writer does not leave a mixed document.
 * Writing goes through a temporary file in the same folder, a flush, a rename and a flush of the
 * folder, in that order. Reading opens the file first and checks type and size on the open
 * descriptor, so the checks concern the file that is then read. JSON is a thin layer on both, and
 * quarantine() moves a bad document out of the way.
 */
#include "services/json_document.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>

#include "domain/json_limits.h"
#include "services/log.h"

namespace moxie::services {
namespace {

// Reads errno, so it must be called before another system call can change it.
std::string errnoText(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// Closes the descriptor on every path out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  // The source is left with -1, which its destructor does not close.
  FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.release()) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  // Hands the descriptor to the caller, who must close it.
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

// Makes the rename itself last through a crash. Failures are ignored, since the new file is
// already in place by then.
void syncFolder(const fs::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// 16777216 gives "16 MiB"; 1500 gives "1500 bytes".
std::string sizeText(size_t bytes) {
  return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MiB"
                                    : std::to_string(bytes) + " bytes";
}

// A new file beside `file` that no one else has opened: created exclusively, owner-only, never
// through a link planted at its name.
FileDescriptor createTemporary(const fs::path& file, fs::path& temp) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix = ".tmp-";
    // sizeof counts the closing zero byte, so one is taken off to leave the 36 usable characters.
    for (int i = 0; i < 8; ++i) suffix += kLetters[random() % (sizeof kLetters - 1)];
    temp = file;
    temp += suffix;
    FileDescriptor fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0) return fd;
    // Only a name already in use is worth another try; a full disk or a missing permission would
    // fail again.
    if (errno != EEXIST) throw std::runtime_error(errnoText("cannot create", temp));
  }
  throw std::runtime_error("cannot create a temporary file beside " + file.string());
}

}  // namespace

// Works from the top down by recursion: for /a/b/c with only /a present, the call for c first
// makes b, then c. It ends at a folder that exists or at an empty path, which is the parent of a
// relative name such as "a". Existing folders keep their permissions.
void createPrivateFolders(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code error;
  if (fs::is_directory(folder, error)) return;
  createPrivateFolders(folder.parent_path() == folder ? fs::path() : folder.parent_path());
  // Another process may create the folder in between, so EEXIST is accepted; the check below still
  // catches a plain file of that name.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error(errnoText("cannot create", folder));
  if (!fs::is_directory(folder, error))
    throw std::runtime_error("cannot create " + folder.string() + ": not a folder");
}

void writeFileAtomic(const fs::path& file, const std::string& bytes) {
  const fs::path parent = file.parent_path();
  createPrivateFolders(parent);
  fs::path temp;
  FileDescriptor fd = createTemporary(file, temp);
  // A failed write removes its temporary file; the previous document stays as it was.
  struct TempCleanup {
    const fs::path& path;
    bool armed = true;
    ~TempCleanup() {
      if (armed) ::unlink(path.c_str());
    }
  } cleanup{temp};
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // write() may take only part of the data, so the loop goes on from where it stopped.
    const ssize_t written = ::write(fd.get(), data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(errnoText("cannot write", temp));
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  // Flushed before the rename: otherwise a crash could leave the final name on a file whose
  // content never reached the disk.
  if (::fsync(fd.get()) != 0) throw std::runtime_error(errnoText("cannot flush", temp));
  // close() can report a late write error, which the destructor would swallow. Releasing first
  // keeps the descriptor from being closed twice.
  if (::close(fd.release()) != 0) throw std::runtime_error(errnoText("cannot close", temp));
  if (::rename(temp.c_str(), file.c_str()) != 0)
    throw std::runtime_error(errnoText("cannot rename onto", file));
  // The temporary name no longer exists after the rename, so there is nothing left to remove.
  cleanup.armed = false;
  syncFolder(parent.empty() ? fs::path(".") : parent);
}

// Both paths must be on one file system, because rename() cannot cross over to another. The folder
// of `file` must exist already; it is not created here. A symbolic link at `temp` is refused.
void renameIntoPlace(const fs::path& temp, const fs::path& file) {
  {
    FileDescriptor fd(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) throw std::runtime_error(errnoText("cannot open", temp));
    if (::fsync(fd.get()) != 0) throw std::runtime_error(errnoText("cannot flush", temp));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0)
    throw std::runtime_error(errnoText("cannot rename onto", file));
  const fs::path parent = file.parent_path();
  syncFolder(parent.empty() ? fs::path(".") : parent);
}

void writeJsonAtomic(const fs::path& file, const Json& document) {
  writeFileAtomic(file, document.dump());
}

namespace {

// Empty when the file does not exist.
std::optional<std::string> readIfExists(const fs::path& file, size_t limit) {
  // Non-blocking, so that a pipe planted at the name cannot stall the caller.
  const std::string name = file.filename().string();
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    // A socket or a device without a driver cannot even be opened; it is no document either.
    const std::string failure = errnoText("cannot open", file);
    // The message was built first because stat() may overwrite errno.
    struct stat status {};
    if (::stat(file.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
      throw FormatError(name + " is not a regular file");
    throw ReadError(failure);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw ReadError(errnoText("cannot read", file));
  const auto tooLarge = [&] { return FormatError(name + " is larger than " + sizeText(limit)); };
  if (!S_ISREG(status.st_mode)) throw FormatError(name + " is not a regular file");
  if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > limit) throw tooLarge();
  // The spare byte lets the end be seen without growing: a 100-byte file gets 101 bytes, one read
  // fills 100 and the next returns 0.
  std::string bytes(static_cast<size_t>(status.st_size) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // It grew since fstat.
      if (filled > limit) throw tooLarge();
      // Never grows past limit + 1, which is enough to tell that a file is too large. With a limit
      // of 1000, a buffer of 101 grows to 202, 404, 808 and then 1001.
      bytes.resize(std::min(limit + 1, bytes.size() * 2));
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw ReadError(errnoText("cannot read", file));
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  if (filled > limit) throw tooLarge();
  bytes.resize(filled);
  return bytes;
}

}  // namespace

std::string readFileBytes(const fs::path& file, size_t limit) {
  auto bytes = readIfExists(file, limit);
  if (!bytes) throw ReadError("cannot open " + file.string() + ": " + std::strerror(ENOENT));
  return std::move(*bytes);
}

// Has no size limit, unlike readFileBytes(): memory use stays at one piece of 256 KiB however
// large the file is.
std::string sha256OfFile(const fs::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) throw ReadError(errnoText("cannot open", file));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw ReadError(errnoText("cannot read", file));
  if (!S_ISREG(status.st_mode))
    throw FormatError(file.filename().string() + " is not a regular file");
  QCryptographicHash hash(QCryptographicHash::Sha256);
  std::vector<char> piece(256 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd.get(), piece.data(), piece.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw ReadError(errnoText("cannot read", file));
    }
    if (got == 0) break;
    hash.addData(QByteArrayView(piece.data(), got));
  }
  return hash.result().toHex().toStdString();
}

Json parseJsonDocument(std::string_view text) {
  if (domain::nestsDeeperThan(text)) throw FormatError(std::string(domain::kTooDeepMessage));
  // The parser's own words quote what it last read, which may be a secret (a token in
  // account.json): only the position goes into the error, and so into the log.
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    // parse_error derives from Json::exception, so it has to be caught first. The second handler
    // gets the rest, such as a number like 1e999 that is out of range.
    throw FormatError("parse error at byte " + std::to_string(e.byte));
  } catch (const Json::exception&) {
    throw FormatError("parse error");
  }
}

std::optional<Json> readJsonDocument(const fs::path& file) {
  auto text = readIfExists(file, kMaxDocumentBytes);
  // Only a missing file gives empty. A file of zero bytes is read and then fails to parse, as a
  // FormatError.
  if (!text) return std::nullopt;
  return parseJsonDocument(*text);
}

void quarantine(const fs::path& file, const QLoggingCategory& category, const std::string& error) {
  log::line(category,
            file.filename().string() + " unreadable (" + error + "); quarantined as .bad");
  fs::path bad = file;
  bad += ".bad";
  std::error_code failure;
  // Removing a .bad that does not exist is no error, so the rename goes ahead. If an old one
  // cannot be removed, the document stays where it is.
  fs::remove(bad, failure);
  if (!failure) fs::rename(file, bad, failure);
  if (failure) log::line(category, "quarantine failed (" + failure.message() + ")");
}

}  // namespace moxie::services
