#pragma once

#include <filesystem>
#include <optional>

#include "domain/walker.h"

namespace moxie::services {

// pet_place.json: where the pet last stood, written atomically when a drag or a walk ends.
class PetPlaceStore {
 public:
  explicit PetPlaceStore(const std::filesystem::path& folder) : m_file(folder / "pet_place.json") {}
  // None when nothing is stored or the document cannot be used (then set aside, logged).
  std::optional<domain::PetPlace> load() const;
  // Failures are logged, never thrown.
  void save(const domain::PetPlace& place) const;

 private:
  std::filesystem::path m_file;
};

}  // namespace moxie::services
