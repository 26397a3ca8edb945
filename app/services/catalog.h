#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "domain/catalog_character.h"
#include "domain/custom_assets.h"
#include "moxie/platform/future.h"
#include "moxie/platform/scope.h"
#include "services/api_client.h"
#include "services/download_transport.h"
#include "services/pet_installer.h"

namespace moxie::services {

// The server's ready-made characters and their file lists. Throws CustomFailure.
class CharacterService {
 public:
  CharacterService(ApiClient& api, std::function<void()> onExpired = {})
      : m_api(api), m_onExpired(std::move(onExpired)) {}
  QCoro::Task<std::vector<domain::CatalogCharacter>> catalog();
  QCoro::Task<domain::CustomAssets> assets(std::string code);

 private:
  ApiClient& m_api;
  std::function<void()> m_onExpired;
};

// The catalog kept on disk so that it shows at once, and one card picture per character, in the
// folder "catalog" of the application data folder. Only the library window writes it.
class CatalogStore {
 public:
  explicit CatalogStore(std::filesystem::path appData) : m_folder(std::move(appData) / "catalog") {}
  // None when nothing is cached or the cache cannot be read (logged, left in place).
  std::optional<std::vector<domain::CatalogCharacter>> load() const;
  // Throws std::runtime_error.
  void save(const std::vector<domain::CatalogCharacter>& catalog) const;
  std::filesystem::path cardFile(const std::string& code) const;
  // Fetches the card once (a card of 0 bytes again); failures are logged, never thrown.
  QCoro::Task<> cacheCard(domain::CatalogCharacter character, DownloadTransport& transport) const;

 private:
  std::filesystem::path m_folder;
};

// The pet window's downloads of catalog characters: one per code at a time (a second request
// shares the first's result), the file list checked to name the character's own pet, installed
// through the installer with progress, and announced once installed. A list the installer refuses
// ends with the notice the library shows. Each download is told when it starts (progress 0 of 0)
// and how it ended, whoever asked for it.
class CatalogDownloader {
 public:
  struct Deps {
    platform::Scope& scope;
    CharacterService& characters;
    PetInstaller& installer;
    std::function<void(const std::string& code, int done, int total)> onProgress;
    std::function<QCoro::Task<>(const std::string& code)> onInstalled;
    std::function<void(const std::string& code, bool installed)> onEnded;
  };
  explicit CatalogDownloader(Deps deps) : m_deps(std::move(deps)) {}
  // `wanted` is asked between files: a download goes on while anyone who asked for it still
  // wants it (no `wanted`: always).
  QCoro::Task<domain::CharacterDownload> download(std::string code,
                                                  std::function<bool()> wanted = {});

 private:
  using Wanters = std::vector<std::function<bool()>>;
  struct Running {
    platform::Future<domain::CharacterDownload> outcome;
    std::shared_ptr<Wanters> wanters;
  };
  QCoro::Task<domain::CharacterDownload> run(std::string code, std::shared_ptr<Wanters> wanters);

  Deps m_deps;
  std::map<std::string, Running> m_running;
};

}  // namespace moxie::services
