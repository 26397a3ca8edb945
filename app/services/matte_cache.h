#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "moxie/platform/future.h"
#include "moxie/platform/scope.h"

namespace moxie::services {

// The matte files built from the pets' clips, by content: a clip's key is the first 32 hex digits
// of its SHA-256 and "-p3", its matte file key + ".moxmat" in the cache root. A build writes to
// ".staging/" + key + "." + pid + ".tmp" and renames it into place, so a cached file is complete
// or absent; a cached file that does not start like a matte file is built again. When the cache
// folder cannot be written, builds go to a private temporary folder for the rest of the run
// (removed with the cache), so the pet still shows. Lives in the pet window's scope.
class MatteCache {
 public:
  // Builds a matte file at `destination` from the clip `source` (the plugin's "prepare").
  using Build =
      std::function<QCoro::Task<>(std::filesystem::path source, std::filesystem::path destination)>;

  // Removes what builds of processes that no longer run left in the staging folder.
  MatteCache(const platform::Scope& scope, std::filesystem::path root, Build build);
  // Removes the temporary files of builds still running (their writer may go on into an unlinked
  // file) and the run's private folder.
  ~MatteCache();
  MatteCache(const MatteCache&) = delete;
  MatteCache& operator=(const MatteCache&) = delete;

  // The matte file of `source`, built first when it is not cached. Concurrent requests for one
  // content share its build; a failed build leaves no temporary file and the next request tries
  // again. Throws what the read or the build throws.
  QCoro::Task<std::filesystem::path> ensure(std::filesystem::path source);

  // Whether `source`'s matte file is in the cache (false when it cannot be read).
  bool isCached(const std::filesystem::path& source) const;
  // Throws when the clip cannot be read.
  static std::string keyOf(const std::filesystem::path& source);
  // Where the key's matte file is, or goes: in the cache, or in the run's private folder once
  // builds go there and the cache does not hold it.
  std::filesystem::path cachedFileOf(const std::string& key) const;

 private:
  QCoro::Task<> build(std::string key, std::filesystem::path source,
                      platform::Promise<std::filesystem::path> done);
  std::filesystem::path temporaryOf(const std::string& key) const;
  // Where builds go now.
  const std::filesystem::path& buildRoot() const { return m_runRoot ? *m_runRoot : m_root; }
  // Makes the staging folder, moving builds to a private temporary folder when the cache's cannot
  // be made; throws when neither can.
  std::filesystem::path stagingFolder();
  // A matte file, not one cut short on its way to the disk.
  bool isComplete(const std::filesystem::path& cached) const;

  const platform::Scope& m_scope;
  std::filesystem::path m_root;
  std::optional<std::filesystem::path> m_runRoot;
  Build m_build;
  std::map<std::string, platform::Future<std::filesystem::path>> m_inFlight;
};

}  // namespace moxie::services
