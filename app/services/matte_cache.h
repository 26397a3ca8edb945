#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <qcoro/qcorotask.h>

#include "moxie/platform/future.h"
#include "moxie/platform/scope.h"

namespace moxie::services {

// The matte files built from the pets' clips, by content: a clip's key is the first 32 hex digits
// of its SHA-256 and "-p3", its matte file key + ".moxmat" in the cache root. A build writes to
// ".staging/" + key + "." + pid + ".tmp" and renames it into place, so a cached file is complete
// or absent; a cached file that does not start like a matte file is built again. When the cache
// folder cannot be written, builds go to a private temporary folder for the rest of the run
// (removed with the cache), so the pet still shows. Beside each matte file the cache keeps its
// copies at the sizes the pet is shown (key + "-s1-" + edge), made from it the same way. Lives in
// the pet window's scope.
class MatteCache {
 public:
  // Builds a matte file at `destination` from the clip `source` (the plugin's "prepare").
  using Build =
      std::function<QCoro::Task<>(std::filesystem::path source, std::filesystem::path destination)>;

  // Makes the edge × edge copy `destination` of the matte file `matte` (the plugin's
  // "prepareSized").
  using Scale = std::function<QCoro::Task<>(std::filesystem::path matte,
                                            std::filesystem::path destination, int edge)>;

  // Removes what builds of processes that no longer run left in the staging folder.
  MatteCache(const platform::Scope& scope, std::filesystem::path root, Build build,
             Scale scale = {});
  // Removes the temporary files of builds still running (their writer may go on into an unlinked
  // file) and the run's private folder.
  ~MatteCache();
  MatteCache(const MatteCache&) = delete;
  MatteCache& operator=(const MatteCache&) = delete;

  // The matte file of `source`, built first when it is not cached. Concurrent requests for one
  // content share its build; a failed build leaves no temporary file and the next request tries
  // again. Throws what the read or the build throws.
  QCoro::Task<std::filesystem::path> ensure(std::filesystem::path source);

  // The copy of `source`'s matte file at edge × edge, made first (and the matte file before it)
  // when it is not cached; shared and retried like ensure.
  QCoro::Task<std::filesystem::path> ensureSized(std::filesystem::path source, int edge);

  // Whether `source`'s matte file is in the cache (false when it cannot be read).
  bool isCached(const std::filesystem::path& source) const;
  // The cached copy of `source`'s matte file at `edge`, if there is one.
  std::optional<std::filesystem::path> cachedSized(const std::filesystem::path& source,
                                                   int edge) const;
  // Throws when the clip cannot be read.
  static std::string keyOf(const std::filesystem::path& source);
  static std::string sizedKeyOf(const std::string& key, int edge);
  // Where the key's matte file is, or goes: in the cache, or in the run's private folder once
  // builds go there and the cache does not hold it.
  std::filesystem::path cachedFileOf(const std::string& key) const;

 private:
  // keyOf, remembered per file while it stays the same file (device, inode, size, modification
  // time): a play, the warmer and a copy's build all ask for one clip's key, and each reading
  // hashes the whole clip.
  std::string keyFor(const std::filesystem::path& source) const;
  // Makes the file of `key` with `make` (which writes the temporary path it is given), unless it is
  // cached; requests for one key share one build.
  using Make = std::function<QCoro::Task<>(std::filesystem::path temporary)>;
  QCoro::Task<std::filesystem::path> ensureKey(std::string key, Make make);
  QCoro::Task<> build(std::string key, Make make, platform::Promise<std::filesystem::path> done);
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
  Scale m_scale;
  std::map<std::string, platform::Future<std::filesystem::path>> m_inFlight;
  struct KnownKey {
    using File = std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t>;
    File file;
    std::string key;
  };
  mutable std::map<std::filesystem::path, KnownKey> m_keys;
};

}  // namespace moxie::services
