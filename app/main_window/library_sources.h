#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "domain/catalog_character.h"
#include "domain/custom_request.h"
#include "domain/pet.h"

#include "services/catalog.h"
#include "services/custom_service.h"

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

// The server's catalog through the character service, kept in the catalog cache, with card
// pictures fetched through the download transport.
class ServerCatalog final : public CatalogSource {
 public:
  ServerCatalog(services::CharacterService& characters, const services::CatalogStore& store,
                services::DownloadTransport& cards)
      : m_characters(characters), m_store(store), m_cards(cards) {}
  std::optional<std::vector<domain::CatalogCharacter>> load() override { return m_store.load(); }
  QCoro::Task<std::vector<domain::CatalogCharacter>> fetch() override;
  void save(const std::vector<domain::CatalogCharacter>& catalog) override {
    m_store.save(catalog);
  }
  std::filesystem::path cardFile(const std::string& code) const override {
    return m_store.cardFile(code);
  }
  QCoro::Task<> cacheCard(domain::CatalogCharacter character) override;

 private:
  services::CharacterService& m_characters;
  const services::CatalogStore& m_store;
  services::DownloadTransport& m_cards;
};

// The requests as the server lists them.
class ServerCustomRequests final : public CustomRequestSource {
 public:
  explicit ServerCustomRequests(services::CustomService& service) : m_service(service) {}
  QCoro::Task<std::vector<domain::CustomRequestInfo>> list() override;

 private:
  services::CustomService& m_service;
};

}  // namespace moxie::main_window
