#include "services/pet_installer.h"

#include <set>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "services/json_document.h"
#include "services/log.h"
#include "services/pet_library.h"

namespace moxie::services {

namespace fs = std::filesystem;

namespace {

void say(const std::string& text) {
  log::line(log::install(), text);
}

// A link where a folder of ours should be is removed; then the folder is made. Nothing is ever
// followed out of `base`.
void makeRealFolders(const fs::path& base, const fs::path& relative) {
  fs::path at = base;
  for (const auto& part : relative) {
    at /= part;
    const auto status = fs::symlink_status(at);
    if (fs::is_symlink(status)) {
      fs::remove(at);
    } else if (fs::exists(status) && !fs::is_directory(status)) {
      fs::remove(at);
    }
    if (!fs::is_directory(fs::symlink_status(at))) createPrivateFolders(at);
  }
}

bool matches(const fs::path& file, const domain::CustomAsset& asset) {
  std::error_code error;
  const auto status = fs::symlink_status(file, error);
  if (error || !fs::is_regular_file(status)) return false;
  if (int64_t(fs::file_size(file, error)) != asset.bytes || error) return false;
  try {
    return sha256OfFile(file) == asset.sha256;
  } catch (const std::exception&) {
    return false;
  }
}

void syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

PetInstaller::PetInstaller(fs::path userRoot, DownloadTransport& transport, Rename rename,
                           Exchange exchange)
    : m_userRoot(std::move(userRoot)),
      m_transport(transport),
      m_rename(std::move(rename)),
      m_exchange(std::move(exchange)) {
  if (!m_rename) m_rename = [](const fs::path& from, const fs::path& to) { fs::rename(from, to); };
  if (!m_exchange) m_exchange = exchangeFolders;
}

bool PetInstaller::exchangeFolders(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  // A file system that cannot exchange takes the two renames instead.
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
  throw fs::filesystem_error("cannot exchange", a, b,
                             std::error_code(errno, std::generic_category()));
}

QCoro::Task<InstallResult> PetInstaller::install(domain::CustomAssets assets,
                                                 std::function<bool()> wanted,
                                                 domain::PetOrigin origin,
                                                 std::function<void(int, int)> onProgress) {
  const std::string petId = assets.petId;
  const fs::path staging = stagingRoot() / petId;
  const int total = int(assets.files.size());
  int done = 0;
  if (const auto refused = refusalOf(assets)) co_return InstallResult{.refused = refused};
  try {
    makeRealFolders(m_userRoot, fs::path(".downloading") / petId);
  } catch (const std::exception& error) {
    say(petId + ": install failed (" + error.what() + "); next time");
    co_return InstallResult{};
  }
  for (const auto& asset : assets.files) {
    if (!wanted()) co_return InstallResult{};
    // The rest waits for the next attempt: a host that crawls costs one file's time, not each
    // file's.
    if (!co_await ensure(staging, asset)) co_return InstallResult{};
    ++done;
    if (onProgress) onProgress(done, total);
  }
  if (!wanted()) co_return InstallResult{};
  if (!prune(staging, assets)) co_return InstallResult{};
  if (!isComplete(staging, petId, origin)) {
    say(petId + ": the delivered files do not make a complete pet");
    co_return InstallResult{};
  }
  if (!wanted()) co_return InstallResult{};
  co_return InstallResult{.installed = switchIn(staging, petId)};
}

std::optional<domain::DeliveryRefusal> PetInstaller::refusalOf(
    const domain::CustomAssets& assets) const {
  // Checked whole before the first request: a list that mixes in one plain http address under an
  // https base sends nothing at all.
  for (const auto& asset : assets.files) {
    if (m_transport.allows(asset.url)) continue;
    say(assets.petId + ": " + asset.path + " is offered at an address that is " +
        InsecureAddress().what() + "; nothing fetched");
    return domain::DeliveryRefusal::insecureAddress;
  }
  int64_t total = 0;
  for (const auto& asset : assets.files) {
    if (asset.bytes > kMaxFileBytes) {
      say(assets.petId + ": " + asset.path + " claims " + std::to_string(asset.bytes) +
          " bytes, over " + std::to_string(kMaxFileBytes) + " a file; nothing fetched");
      return domain::DeliveryRefusal::tooLarge;
    }
    total += asset.bytes;  // each at most the file ceiling: no overflow
  }
  if (total > kMaxPetBytes) {
    say(assets.petId + ": the files claim " + std::to_string(total) + " bytes, over " +
        std::to_string(kMaxPetBytes) + " a pet; nothing fetched");
    return domain::DeliveryRefusal::tooLarge;
  }
  return std::nullopt;
}

QCoro::Task<bool> PetInstaller::ensure(const fs::path& staging, domain::CustomAsset asset) {
  const fs::path relative(asset.path);
  const fs::path target = staging / relative;
  fs::path partPath = target;
  partPath += ".part";
  try {
    makeRealFolders(staging, relative.parent_path());
    if (matches(target, asset)) co_return true;
    fs::remove(partPath);  // a link or a leftover: never written through
    // From here on, every way out but the rename removes what was written.
    PartialFile part(partPath);
    const auto got = co_await m_transport.download(asset.url, part.path(), asset.bytes);
    if (got.bytes != asset.bytes || got.sha256 != asset.sha256 || !matches(part.path(), asset)) {
      say(asset.path + ": size or sha256 does not match; next time");
      co_return false;
    }
    // Whatever stands where the file goes (a link, a folder of an older delivery) is ours to clear.
    const auto standing = fs::symlink_status(target);
    if (fs::exists(standing) && !fs::is_regular_file(standing)) fs::remove_all(target);
    renameIntoPlace(part.path(), target);
    part.keep();
    co_return true;
  } catch (const DownloadFailed& failure) {
    say(asset.path + ": " + failure.reason() + "; next time");
  } catch (const std::exception& error) {
    say(asset.path + ": " + error.what() + "; next time");
  }
  co_return false;
}

bool PetInstaller::prune(const fs::path& staging, const domain::CustomAssets& assets) {
  // Names as delivered, letter case included: on a file system that tells cases apart, a stale
  // "Cover.png" is not the delivered "cover.png".
  std::set<std::string> kept;
  for (const auto& asset : assets.files) {
    const std::string& path = asset.path;
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      kept.insert(path.substr(0, slash));
    kept.insert(path);
  }
  try {
    std::vector<fs::path> doomed;
    for (auto it = fs::recursive_directory_iterator(staging);
         it != fs::recursive_directory_iterator(); ++it) {
      const auto& entry = *it;
      // Lexically: resolving the path would follow the very links the prune removes.
      const std::string relative = entry.path().lexically_relative(staging).generic_string();
      const bool link = entry.is_symlink();
      if (link || !kept.contains(relative)) {
        doomed.push_back(entry.path());
        if (!link && entry.is_directory()) it.disable_recursion_pending();
      }
    }
    for (const auto& path : doomed) {
      std::error_code gone;
      // remove_all removes a link itself, never what it points to.
      fs::remove_all(path, gone);
      if (gone && gone != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("cannot remove", path, gone);
    }
    return true;
  } catch (const std::exception& error) {
    say(assets.petId + ": could not clear old staged files (" + error.what() + "); next time");
    return false;
  }
}

bool PetInstaller::isComplete(const fs::path& folder, const std::string& petId,
                              domain::PetOrigin origin) {
  try {
    if (!fs::is_directory(fs::symlink_status(folder))) return false;
    const auto pet = readPet(folder);
    return pet.id == petId && pet.origin == origin && services::isComplete(pet);
  } catch (const std::exception&) {
    return false;
  }
}

bool PetInstaller::switchIn(const fs::path& staging, const std::string& petId) {
  const fs::path target = m_userRoot / petId;
  const fs::path aside = m_userRoot / (".old-" + petId);
  try {
    // A switch cut short between its two renames left the old version aside only: it goes back
    // first, so it is never deleted while it is the only copy.
    if (fs::exists(fs::symlink_status(aside)) && !fs::exists(fs::symlink_status(target)))
      m_rename(aside, target);
    fs::remove_all(aside);
    if (fs::exists(fs::symlink_status(target)) && m_exchange(staging, target)) {
      // One atomic step: at every moment the pet folder holds the old or the new version.
      syncFolder(m_userRoot);
      std::error_code error;
      fs::remove_all(staging, error);
      if (error) say(petId + ": could not delete the old folder (" + error.message() + ")");
      say(petId + " installed");
      return true;
    }
    if (fs::exists(fs::symlink_status(target))) m_rename(target, aside);
    try {
      m_rename(staging, target);
    } catch (...) {
      std::error_code ignored;
      if (fs::exists(fs::symlink_status(aside)) && !fs::exists(fs::symlink_status(target)))
        fs::rename(aside, target, ignored);
      throw;
    }
    syncFolder(m_userRoot);
  } catch (const std::exception& error) {
    say(petId + ": install failed (" + error.what() + "); next time");
    return false;
  }
  std::error_code error;
  fs::remove_all(aside, error);
  if (error) say(petId + ": could not delete the old folder (" + error.message() + ")");
  say(petId + " installed");
  return true;
}

}  // namespace moxie::services
