#include "services/json_document.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "services/log.h"

namespace moxie::services {
namespace {

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// Closes the descriptor on every path out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

void syncFolder(const fs::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

void writeFileAtomic(const fs::path& file, const std::string& bytes) {
  const fs::path parent = file.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error)
      throw std::runtime_error("cannot create " + parent.string() + ": " + error.message());
  }
  fs::path temp = file;
  temp += ".tmp";
  // A failed write removes its temporary file; the previous document stays as it was.
  struct TempCleanup {
    const fs::path& path;
    bool armed = true;
    ~TempCleanup() {
      std::error_code ignored;
      if (armed) fs::remove(path, ignored);
    }
  } cleanup{temp};
  {
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) throwErrno("cannot open", temp);
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      ssize_t written = ::write(fd.get(), data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        throwErrno("cannot write", temp);
      }
      data += written;
      left -= static_cast<size_t>(written);
    }
    if (::fsync(fd.get()) != 0) throwErrno("cannot flush", temp);
    if (::close(fd.release()) != 0) throwErrno("cannot close", temp);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) throwErrno("cannot rename onto", file);
  cleanup.armed = false;
  syncFolder(parent.empty() ? fs::path(".") : parent);
}

void writeJsonAtomic(const fs::path& file, const Json& document) {
  writeFileAtomic(file, document.dump());
}

std::string readFileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  return std::move(bytes).str();
}

std::optional<Json> readJsonDocument(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(file, error)) {
    if (error) throw FormatError("cannot read " + file.string() + ": " + error.message());
    return std::nullopt;
  }
  std::string text;
  try {
    text = readFileBytes(file);
  } catch (const std::exception& e) {
    throw FormatError(e.what());
  }
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::exception& e) {
    throw FormatError(e.what());
  }
  return document;
}

void quarantine(const fs::path& file, const QLoggingCategory& category, const std::string& error) {
  log::line(category,
            file.filename().string() + " unreadable (" + error + "); quarantined as .bad");
  fs::path bad = file;
  bad += ".bad";
  std::error_code failure;
  fs::remove(bad, failure);
  if (!failure) fs::rename(file, bad, failure);
  if (failure) log::line(category, "quarantine failed (" + failure.message() + ")");
}

}  // namespace moxie::services
