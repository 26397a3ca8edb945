#pragma once

#include <filesystem>

#include "domain/library_state.h"
#include "services/json_document.h"

namespace moxie::services {

// settings.json: the current pet and the adopted pets.
class SettingsStore {
 public:
  explicit SettingsStore(const std::filesystem::path& folder);

  const std::filesystem::path& file() const { return m_file; }
  // A malformed document is quarantined and the empty state returned. One that cannot be read at
  // all (an I/O error) is logged and left as it is, and the empty state returned.
  domain::LibraryState load();
  // Throws on failure; the caller logs it. After a load that could not read the document, the
  // document is read again first: its adopted pets are kept ahead of the given ones, and while it
  // still cannot be read it is not replaced.
  void save(const domain::LibraryState& state);

  // The library state a settings document holds; FormatError names the first bad field.
  static domain::LibraryState decode(const Json& document);

 private:
  std::filesystem::path m_file;
  bool m_unread = false;  // the last load met an I/O error
};

}  // namespace moxie::services
