#include "services/matte_cache.h"

#include <unistd.h>

#include "services/json_document.h"

namespace moxie::services {

MatteCache::MatteCache(const platform::Scope& scope, std::filesystem::path root, Build build)
    : m_scope(scope), m_root(std::move(root)), m_build(std::move(build)) {}

std::string MatteCache::keyOf(const std::filesystem::path& source) {
  return sha256OfFile(source).substr(0, 32) + "-p3";
}

std::filesystem::path MatteCache::cachedFileOf(const std::string& key) const {
  return m_root / (key + ".moxmat");
}

bool MatteCache::isCached(const std::filesystem::path& source) const {
  try {
    std::error_code error;
    return std::filesystem::exists(cachedFileOf(keyOf(source)), error);
  } catch (const std::exception&) {
    return false;
  }
}

QCoro::Task<std::filesystem::path> MatteCache::ensure(std::filesystem::path source) {
  const std::string key = keyOf(source);
  const auto cached = cachedFileOf(key);
  std::error_code error;
  if (std::filesystem::exists(cached, error)) co_return cached;
  if (auto it = m_inFlight.find(key); it != m_inFlight.end()) {
    auto shared = it->second;
    co_return co_await shared;
  }
  platform::Promise<std::filesystem::path> done(m_scope);
  auto mine = done.future();
  m_inFlight.emplace(key, mine);
  build(key, std::move(source), done);
  co_return co_await mine;
}

QCoro::Task<> MatteCache::build(std::string key, std::filesystem::path source,
                                platform::Promise<std::filesystem::path> done) {
  const auto staging = m_root / ".staging";
  const auto temporary = staging / (key + "." + std::to_string(::getpid()) + ".tmp");
  std::exception_ptr failure;
  try {
    createPrivateFolders(staging);
    co_await m_build(source, temporary);
    std::filesystem::rename(temporary, cachedFileOf(key));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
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
