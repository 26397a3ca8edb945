/*
 * Finds the pets on disk and answers which of their files are there. A scan lists the folders
 * under the built-in root and then the user root, parses each pet.json through readPet, and keeps
 * a pet only if its origin fits that root and its id is new. The completeness and voice-line
 * queries take a parsed pet and go back to the disk on each call, so nothing is cached between
 * calls.
 */
#include "services/pet_library.h"

#include <algorithm>
#include <set>

#include <QString>

#include "services/json_document.h"
#include "services/log.h"

namespace moxie::services {
namespace {

using domain::Pet;
using domain::PetOrigin;

// Ascending by UTF-16 code units, as paths compare everywhere in the app.
bool codeUnitLess(const fs::path& a, const fs::path& b) {
  // This differs from byte order only beyond the basic plane: U+1F600 starts with unit D83D and
  // sorts before U+FF01, though its UTF-8 bytes sort after.
  return QString::fromStdString(a.string()).compare(QString::fromStdString(b.string())) < 0;
}

std::vector<Pet> scanRoot(const fs::path& root, const std::vector<PetOrigin>& allowed) {
  std::error_code error;
  if (!fs::exists(root, error)) return {};
  std::vector<fs::path> folders;
  fs::directory_iterator it(root, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code typeError;
    if (!it->is_directory(typeError)) continue;
    const auto name = it->path().filename().string();
    // The installer keeps ".downloading" and ".old-<pet id>" under the user root; without this
    // skip, a version set aside could be listed as a pet.
    if (!name.empty() && name.front() == '.') continue;
    folders.push_back(it->path());
  }
  // A listing that breaks off midway drops the folders already found, so a root yields its full
  // list or nothing.
  if (error) {
    log::line(log::library(), "cannot list " + root.string() + ": " + error.message());
    return {};
  }
  std::sort(folders.begin(), folders.end(), codeUnitLess);

  std::vector<Pet> pets;
  for (const auto& folder : folders) {
    std::error_code existsError;
    if (!fs::exists(folder / "pet.json", existsError)) continue;
    try {
      Pet pet = readPet(folder);
      // Throwing here sends a misplaced pet to the catch below, so it is logged and skipped like a
      // malformed one. `allowed` must not be empty, since the message reads its front.
      if (std::find(allowed.begin(), allowed.end(), pet.origin) == allowed.end()) {
        throw domain::PetFormatError("origin " + std::string(nameOf(pet.origin)) + " under the " +
                                     std::string(nameOf(allowed.front())) + " root");
      }
      pets.push_back(std::move(pet));
    } catch (const std::exception& failure) {
      log::line(log::library(), "skipping " + folder.string() + ": " + failure.what());
    }
  }
  return pets;
}

bool matchesVoiceLine(const std::string& name, const std::string& kind) {
  // For kind "hello", "hello-.wav" has 10 characters and fails this length test, while
  // "hello-12.wav" has 12 and leaves "12" as digits.
  if (name.size() <= kind.size() + 1 + 4 || name.compare(0, kind.size(), kind) != 0) return false;
  if (name[kind.size()] != '-' || !name.ends_with(".wav")) return false;
  const auto digits = std::string_view(name).substr(kind.size() + 1, name.size() - kind.size() - 5);
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Pet readPet(const fs::path& folder) {
  std::string bytes;
  try {
    bytes = readFileBytes(folder / "pet.json", kMaxPetDefinitionBytes);
  } catch (const FormatError& error) {
    // Not a regular file, or far too large to be a definition: an invalid pet, not an I/O error.
    throw domain::PetFormatError(error.what());
  }
  domain::requireUtf8(bytes);
  return domain::parsePet(bytes, folder);
}

std::vector<Pet> PetLibrary::scan() const {
  std::vector<Pet> result;
  std::set<std::string> seen;
  const std::pair<const fs::path*, std::vector<PetOrigin>> roots[] = {
      {&m_builtinRoot, {PetOrigin::builtin}},
      {&m_userRoot, {PetOrigin::custom, PetOrigin::paid}},
  };
  for (const auto& [root, allowed] : roots) {
    for (auto& pet : scanRoot(*root, allowed)) {
      // The built-in root comes first, so a user pet cannot replace a built-in one with the same
      // id.
      if (seen.insert(pet.id).second) result.push_back(std::move(pet));
    }
  }
  return result;
}

std::vector<std::string> missingFiles(const Pet& pet) {
  std::vector<std::string> missing;
  std::error_code error;
  // A file, not just a name: a folder called "stand.mp4" or a cover of "." plays nothing.
  for (const auto& action : pet.actions) {
    if (!fs::is_regular_file(pet.actionFile(action), error)) missing.push_back(action + ".mp4");
  }
  if (!fs::is_regular_file(pet.coverFile(), error)) missing.push_back(pet.cover);
  return missing;
}

bool isComplete(const Pet& pet) {
  return missingFiles(pet).empty();
}

std::vector<fs::path> voiceLines(const Pet& pet, const std::string& voiceId,
                                 const std::string& kind) {
  const fs::path folder = pet.folder / "voices" / voiceId;
  std::vector<fs::path> lines;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError) && matchesVoiceLine(it->path().filename().string(), kind))
      lines.push_back(it->path());
  }
  // Numbers compare as text: "hello-10.wav" comes before "hello-2.wav".
  std::sort(lines.begin(), lines.end(), codeUnitLess);
  return lines;
}

}  // namespace moxie::services
