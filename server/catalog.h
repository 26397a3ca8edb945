#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/pet.h"

namespace moxie::server {

// A file of a pet as the client downloads it.
struct PetFile {
  std::string path;  // relative to the pet's folder, with "/"
  uintmax_t bytes = 0;
  std::string sha256;
};

// Every regular file below a pet's folder, sorted by path; links are not followed.
std::vector<PetFile> petFiles(const std::filesystem::path& folder);
// {"pet_id", "files": [{"path", "bytes", "sha256", "url"}]}, each url `prefix` + "/" + path.
nlohmann::json assetsJson(const std::string& petId, const std::vector<PetFile>& files,
                          const std::string& prefix);

// The ready-made characters: each sub-folder of the catalog folder is a complete pet whose id is
// "paid-" + its code. Read once at start; a folder that is not such a pet is left out.
class Catalog {
 public:
  struct Character {
    std::string code;
    domain::Pet pet;
    std::vector<PetFile> files;
  };

  explicit Catalog(const std::filesystem::path& folder);

  const std::filesystem::path& folder() const { return m_folder; }
  const std::vector<Character>& characters() const { return m_characters; }
  const Character* find(const std::string& code) const;

  // The list entry of a character; file addresses start with `base` (scheme and host).
  static nlohmann::json entry(const Character& character, const std::string& base);
  // {"pet_id", "files": [{"path", "bytes", "sha256", "url"}]}.
  static nlohmann::json assets(const Character& character, const std::string& base);

 private:
  std::filesystem::path m_folder;
  std::vector<Character> m_characters;
};

// Where the catalog's files are served.
inline constexpr const char* kCatalogFiles = "/files/catalog";

}  // namespace moxie::server
