#include "services/matte_cache.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "services/json_document.h"
#include "services/log.h"

namespace moxie::services {

namespace {

// How every matte file begins.
constexpr char kMatteMagic[8] = {'M', 'O', 'X', 'M', 'A', 'T', '1', '\0'};

bool pidIsGone(const std::string& digits) {
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const pid_t pid = pid_t(std::stol(digits));
  if (pid <= 0) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The process that named a staging file key + "." + pid + ".tmp" no longer runs.
bool ownerIsGone(const std::string& name) {
  const std::string suffix = ".tmp";
  if (name.size() <= suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string stem = name.substr(0, name.size() - suffix.size());
  const auto dot = stem.rfind('.');
  if (dot == std::string::npos) return false;
  return pidIsGone(stem.substr(dot + 1));
}

// A run folder "moxie-mattes-" + pid + "-" + random whose process no longer runs.
bool runFolderIsLeft(const std::string& name) {
  const std::string prefix = "moxie-mattes-";
  if (!name.starts_with(prefix)) return false;
  const auto dash = name.find('-', prefix.size());
  return dash != std::string::npos && pidIsGone(name.substr(prefix.size(), dash - prefix.size()));
}

bool ownedByMe(const std::filesystem::path& folder) {
  struct stat status {};
  return ::lstat(folder.c_str(), &status) == 0 && status.st_uid == ::geteuid();
}

// Whether this process may make files in `folder` (which exists).
bool writable(const std::filesystem::path& folder) {
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

MatteCache::MatteCache(const platform::Scope& scope, std::filesystem::path root, Build build,
                       Scale scale)
    : m_scope(scope),
      m_root(std::move(root)),
      m_build(std::move(build)),
      m_scale(std::move(scale)) {
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(m_root / ".staging", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored) && ownerIsGone(it->path().filename().string()))
      std::filesystem::remove(it->path(), ignored);
  }
  // Run folders of copies that ended without tidying up (killed, crashed).
  const auto temporary = std::filesystem::temp_directory_path(error);
  for (auto it = std::filesystem::directory_iterator(temporary, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    const auto status = it->symlink_status(ignored);
    if (std::filesystem::is_directory(status) && runFolderIsLeft(it->path().filename().string()) &&
        ownedByMe(it->path()))
      std::filesystem::remove_all(it->path(), ignored);
  }
}

MatteCache::~MatteCache() {
  for (const auto& [key, future] : m_inFlight) {
    std::error_code ignored;
    std::filesystem::remove(temporaryOf(key), ignored);
  }
  if (m_runRoot) {
    std::error_code ignored;
    std::filesystem::remove_all(*m_runRoot, ignored);
  }
}

std::filesystem::path MatteCache::temporaryOf(const std::string& key) const {
  return buildRoot() / ".staging" / (key + "." + std::to_string(::getpid()) + ".tmp");
}

std::filesystem::path MatteCache::stagingFolder() {
  try {
    createPrivateFolders(buildRoot() / ".staging");
    // A folder made earlier may since have become read-only (a remount, a chmod).
    if (!m_runRoot && !(writable(m_root) && writable(m_root / ".staging")))
      throw std::runtime_error("permission denied");
    return buildRoot() / ".staging";
  } catch (const std::exception& error) {
    if (m_runRoot) throw;
    std::string pattern = (std::filesystem::temp_directory_path() /
                           ("moxie-mattes-" + std::to_string(::getpid()) + "-XXXXXX"))
                              .string();
    if (!::mkdtemp(pattern.data()))
      throw std::runtime_error(std::string(error.what()) +
                               "; no private folder either: " + std::strerror(errno));
    m_runRoot = pattern;
    log::line(log::petWindow(), "matte cache " + m_root.string() + " cannot be written (" +
                                    error.what() + "); clips are built in " + pattern +
                                    " for this run");
    createPrivateFolders(*m_runRoot / ".staging");
    return *m_runRoot / ".staging";
  }
}

bool MatteCache::isComplete(const std::filesystem::path& cached) const {
  // Never opened unless a regular file: reading a FIFO planted there would wait for ever.
  std::error_code error;
  if (!std::filesystem::is_regular_file(cached, error)) return false;
  std::ifstream file(cached, std::ios::binary);
  char head[sizeof kMatteMagic] = {};
  return file.read(head, sizeof head) && std::memcmp(head, kMatteMagic, sizeof head) == 0;
}

std::string MatteCache::keyOf(const std::filesystem::path& source) {
  return sha256OfFile(source).substr(0, 32) + "-p3";
}

std::string MatteCache::keyFor(const std::filesystem::path& source) const {
  struct stat status {};
  if (::stat(source.c_str(), &status) != 0) return keyOf(source);
  const KnownKey::File file{status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec,
                            status.st_mtim.tv_nsec};
  const auto known = m_keys.find(source);
  if (known != m_keys.end() && known->second.file == file) return known->second.key;
  std::string key = keyOf(source);
  m_keys[source] = {file, key};
  return key;
}

std::string MatteCache::sizedKeyOf(const std::string& key, int edge) {
  return key + "-s1-" + std::to_string(edge);
}

std::filesystem::path MatteCache::cachedFileOf(const std::string& key) const {
  const auto cached = m_root / (key + ".moxmat");
  if (!m_runRoot || isComplete(cached)) return cached;
  return *m_runRoot / (key + ".moxmat");
}

bool MatteCache::isCached(const std::filesystem::path& source) const {
  try {
    return isComplete(cachedFileOf(keyFor(source)));
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::filesystem::path> MatteCache::cachedSized(const std::filesystem::path& source,
                                                             int edge) const {
  try {
    const auto cached = cachedFileOf(sizedKeyOf(keyFor(source), edge));
    if (isComplete(cached)) return cached;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

QCoro::Task<std::filesystem::path> MatteCache::ensure(std::filesystem::path source) {
  std::string key = keyFor(source);
  co_return co_await ensureKey(std::move(key), [this, source](std::filesystem::path temporary) {
    return m_build(source, std::move(temporary));
  });
}

QCoro::Task<std::filesystem::path> MatteCache::ensureSized(std::filesystem::path source, int edge) {
  if (!m_scale) throw std::logic_error("no way to make sized copies");
  std::string key = sizedKeyOf(keyFor(source), edge);
  co_return co_await ensureKey(
      std::move(key), [this, source, edge](std::filesystem::path temporary) -> QCoro::Task<> {
        auto matte = co_await ensure(source);
        co_await m_scale(std::move(matte), std::move(temporary), edge);
      });
}

QCoro::Task<std::filesystem::path> MatteCache::ensureKey(std::string key, Make make) {
  const auto cached = cachedFileOf(key);
  if (isComplete(cached)) co_return cached;
  if (auto it = m_inFlight.find(key); it != m_inFlight.end()) {
    auto shared = it->second;
    co_return co_await shared;
  }
  platform::Promise<std::filesystem::path> done(m_scope);
  auto mine = done.future();
  m_inFlight.emplace(key, mine);
  build(key, std::move(make), done);
  co_return co_await mine;
}

QCoro::Task<> MatteCache::build(std::string key, Make make,
                                platform::Promise<std::filesystem::path> done) {
  std::filesystem::path temporary;
  std::exception_ptr failure;
  try {
    stagingFolder();
    temporary = temporaryOf(key);
    co_await make(temporary);
    renameIntoPlace(temporary, cachedFileOf(key));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure && !temporary.empty()) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  }
  // The entry goes before the waiters hear: one who retries at once starts a new build.
  m_inFlight.erase(key);
  if (failure)
    done.reject(failure);
  else
    done.resolve(cachedFileOf(key));
}

}  // namespace moxie::services
