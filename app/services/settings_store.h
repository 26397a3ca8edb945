#pragma once

#include <filesystem>

#include "domain/library_state.h"

namespace moxie::services {

// settings.json: the current pet and the adopted pets.
class SettingsStore {
 public:
  explicit SettingsStore(const std::filesystem::path& folder);

  const std::filesystem::path& file() const { return m_file; }
  // An unreadable document is quarantined and the empty state returned.
  domain::LibraryState load() const;
  // Throws on failure; the caller logs it.
  void save(const domain::LibraryState& state) const;

 private:
  std::filesystem::path m_file;
};

}  // namespace moxie::services
