#pragma once

#include <filesystem>

#include "domain/library.h"
#include "services/json_document.h"

namespace moxie::services {

// pet_size.json: the chosen size of the pet window. Failures are logged on "moxie.settings", never
// thrown.
class PetSizeStore {
 public:
  explicit PetSizeStore(const std::filesystem::path& folder);

  // Large when the file is missing or unreadable (which leaves it in place).
  domain::PetSize load() const;
  void save(domain::PetSize size) const;

  // The size a pet_size.json document holds; FormatError("bad size") otherwise.
  static domain::PetSize decode(const Json& document);

 private:
  std::filesystem::path m_file;
};

}  // namespace moxie::services
