#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "domain/custom_assets.h"
#include "domain/pet.h"
#include "services/download_transport.h"

namespace moxie::services {

// How an install ended: installed, or not, and then whether the list itself was refused before
// anything of it was fetched.
struct InstallResult {
  bool installed = false;
  std::optional<domain::DeliveryRefusal> refused;
};

// Turns a delivered file list into a pet folder in the user pets root. Every file is checked
// against its size and SHA-256 before it is kept, the finished folder must be a complete pet of the
// expected id and origin, and the new version takes the old one's place in one atomic exchange (or,
// where the file system cannot, by two renames with a way back). Verified
// files wait in ".downloading/<pet id>" for the next attempt. Links found in the staging area are
// removed, never followed. A list with an address the transport's rule refuses, or that claims
// more than a pet's files may hold, is refused whole, before anything is fetched. An attempt ends
// at its first file that fails, whose partial download goes. Never throws: a failure is a result
// that is not installed and a line on "moxie.install".
class PetInstaller {
 public:
  // A pet is a few clips, pictures and voice lines, about a megabyte: sizes past these are a list
  // that lies, and would fill the disk with what it claims.
  static constexpr int64_t kMaxFileBytes = int64_t(64) * 1024 * 1024;
  static constexpr int64_t kMaxPetBytes = int64_t(256) * 1024 * 1024;

  using Rename = std::function<void(const std::filesystem::path&, const std::filesystem::path&)>;
  // Swaps two folders in one step; false when the file system cannot, throws on failure.
  using Exchange = std::function<bool(const std::filesystem::path&, const std::filesystem::path&)>;

  // `rename` and `exchange` move folders (the switch); tests replace them to make them fail.
  PetInstaller(std::filesystem::path userRoot, DownloadTransport& transport, Rename rename = {},
               Exchange exchange = {});

  static bool exchangeFolders(const std::filesystem::path& a, const std::filesystem::path& b);

  // `wanted` is asked before each file and before each committing step; no stops at once, with
  // the staging folder kept. `onProgress(done, total)` follows every file in place.
  QCoro::Task<InstallResult> install(domain::CustomAssets assets, std::function<bool()> wanted,
                                     domain::PetOrigin origin,
                                     std::function<void(int done, int total)> onProgress = {});

  // The folder holds a pet.json of exactly this id and origin, and every file it names.
  static bool isComplete(const std::filesystem::path& folder, const std::string& petId,
                         domain::PetOrigin origin);

  std::filesystem::path stagingRoot() const { return m_userRoot / ".downloading"; }

 private:
  std::optional<domain::DeliveryRefusal> refusalOf(const domain::CustomAssets& assets) const;
  QCoro::Task<bool> ensure(const std::filesystem::path& staging, domain::CustomAsset asset);
  bool prune(const std::filesystem::path& staging, const domain::CustomAssets& assets);
  bool switchIn(const std::filesystem::path& staging, const std::string& petId);

  std::filesystem::path m_userRoot;
  DownloadTransport& m_transport;
  Rename m_rename;
  Exchange m_exchange;
};

}  // namespace moxie::services
