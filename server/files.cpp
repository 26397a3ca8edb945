/*
 * Creates owner-only folders and files, and brings an existing tree to the same modes. Creation is
 * followed by an explicit mode change, since the umask can take bits from the mode asked for. The
 * functions share no state.
 */
#include "server/files.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moxie::server {

namespace fs = std::filesystem;

void makePrivateFolders(const fs::path& folder) {
  // Ends the recursion at a folder that exists or at the empty parent of a relative path: for
  // a/b/c with only a there, a/b is made, then a/b/c.
  if (folder.empty() || fs::is_directory(folder)) return;
  makePrivateFolders(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno == EEXIST && fs::is_directory(folder)) return;  // another server made it meanwhile
    throw fs::filesystem_error("cannot make folder", folder,
                               std::error_code(errno, std::generic_category()));
  }
  // The umask only takes permissions away: this sets exactly these.
  ::chmod(folder.c_str(), 0700);
}

void writeNewPrivateFile(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error("cannot create " + file.string() + ": " + std::strerror(errno));
  int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  // write may take only part of the bytes, so the loop goes on from done; an interrupted call is
  // repeated.
  for (size_t done = 0; error == 0 && done < bytes.size();) {
    const auto wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote > 0)
      done += static_cast<size_t>(wrote);
    else if (wrote == 0)
      error = EIO;
    else if (errno != EINTR)
      error = errno;
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(file.c_str());
    throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(error));
  }
}

void makePrivate(const fs::path& folder) {
  ::chmod(folder.c_str(), 0700);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // chmod follows links and would change the target, which may lie outside the folder.
    if (entry.is_symlink()) continue;
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0700 : 0600);
  }
}

}  // namespace moxie::server
