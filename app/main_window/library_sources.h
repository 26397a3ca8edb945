#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "domain/catalog_character.h"
#include "domain/custom_request.h"
#include "domain/pet.h"

namespace moxie::services {
class PetLibrary;
}

namespace moxie::main_window {

// The pets on disk, as the library window scans them for display.
class PetShelf {
 public:
  virtual ~PetShelf() = default;
  // Never throws.
  virtual std::vector<domain::Pet> scan() const = 0;
  virtual bool isComplete(const domain::Pet& pet) const = 0;
};

// The server's catalog and its copy on disk.
class CatalogSource {
 public:
  virtual ~CatalogSource() = default;
  // The cached catalog; none when nothing is cached or the cache cannot be read (logged).
  virtual std::optional<std::vector<domain::CatalogCharacter>> load() = 0;
  // The server's catalog; throws std::exception when it cannot be had.
  virtual QCoro::Task<std::vector<domain::CatalogCharacter>> fetch() = 0;
  // Throws std::exception when the cache cannot be written.
  virtual void save(const std::vector<domain::CatalogCharacter>& catalog) = 0;
  // The card picture of a code, cached or not.
  virtual std::filesystem::path cardFile(const std::string& code) const = 0;
  // Fetches the card picture once; failures are logged, never thrown.
  virtual QCoro::Task<> cacheCard(domain::CatalogCharacter character) = 0;
};

// The signed-in user's made-to-order requests.
class CustomRequestSource {
 public:
  virtual ~CustomRequestSource() = default;
  // In the server's order; throws std::exception when the list cannot be had.
  virtual QCoro::Task<std::vector<domain::CustomRequestInfo>> list() = 0;
};

// The shelf of the pet library folders.
class LibraryShelf final : public PetShelf {
 public:
  explicit LibraryShelf(const services::PetLibrary& library) : m_library(library) {}
  std::vector<domain::Pet> scan() const override;
  bool isComplete(const domain::Pet& pet) const override;

 private:
  const services::PetLibrary& m_library;
};

// Until the app talks to a server: no catalog is cached and none can be fetched.
class NoCatalog final : public CatalogSource {
 public:
  explicit NoCatalog(std::filesystem::path appData) : m_appData(std::move(appData)) {}
  std::optional<std::vector<domain::CatalogCharacter>> load() override { return std::nullopt; }
  QCoro::Task<std::vector<domain::CatalogCharacter>> fetch() override;
  void save(const std::vector<domain::CatalogCharacter>&) override {}
  std::filesystem::path cardFile(const std::string& code) const override;
  QCoro::Task<> cacheCard(domain::CatalogCharacter) override { co_return; }

 private:
  std::filesystem::path m_appData;
};

// Until the app talks to a server: no list of requests can be had.
class NoCustomRequests final : public CustomRequestSource {
 public:
  QCoro::Task<std::vector<domain::CustomRequestInfo>> list() override;
};

}  // namespace moxie::main_window
