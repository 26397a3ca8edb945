#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "domain/pet.h"

namespace moxie::services {

namespace fs = std::filesystem;

// A pet definition is a few kilobytes; nothing larger is read.
inline constexpr size_t kMaxPetDefinitionBytes = 1024 * 1024;

// Reads folder/pet.json as strict UTF-8 and parses it. Throws domain::PetFormatError for a bad
// definition (including one that is not a regular file or is larger than 1 MiB) and
// std::runtime_error when the file cannot be read.
domain::Pet readPet(const fs::path& folder);

// The pets on disk: the built-in pets first, then the user's. Every scan reads the disk again.
class PetLibrary {
 public:
  PetLibrary(fs::path builtinRoot, fs::path userRoot)
      : m_builtinRoot(std::move(builtinRoot)), m_userRoot(std::move(userRoot)) {}

  // Never throws: a folder that cannot be used is logged on "moxie.library" and skipped, and of two
  // pets with one id only the first found stays.
  std::vector<domain::Pet> scan() const;

 private:
  fs::path m_builtinRoot;
  fs::path m_userRoot;
};

// True when the cover and the clip of every action exist; asks the disk each time.
bool isComplete(const domain::Pet& pet);
// The file names of the clips and the cover that do not exist, clips first in action order.
std::vector<std::string> missingFiles(const domain::Pet& pet);
// The recordings of `voiceId` for `kind`: regular files named kind-<digits>.wav directly in
// voices/<voiceId>, sorted by full path. Empty when the folder does not exist.
std::vector<fs::path> voiceLines(const domain::Pet& pet, const std::string& voiceId,
                                 const std::string& kind);

}  // namespace moxie::services
