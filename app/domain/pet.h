#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace moxie::domain {

enum class Species { dog, cat, other, girl, boy, anime };
enum class PetOrigin { builtin, custom, paid };
enum class Facing { left, right };

std::string_view nameOf(Species species);
std::string_view nameOf(PetOrigin origin);
std::string_view nameOf(Facing facing);
std::optional<Species> speciesByName(std::string_view name);
std::optional<PetOrigin> originByName(std::string_view name);

inline const std::vector<Species>& allSpecies() {
  static const std::vector<Species> all = {Species::dog,  Species::cat, Species::other,
                                           Species::girl, Species::boy, Species::anime};
  return all;
}

struct PetVoice {
  std::string id;
  std::string name;
  friend bool operator==(const PetVoice&, const PetVoice&) = default;
};

// A pet definition as read from its folder's pet.json. Immutable once parsed.
struct Pet {
  std::string id;
  std::string name;
  Species species = Species::other;
  PetOrigin origin = PetOrigin::builtin;
  std::string blurb;
  std::filesystem::path folder;
  std::string cover;
  std::vector<std::string> actions;  // file order; always holds "stand"
  Facing walkFacing = Facing::right;
  std::vector<PetVoice> voices;
  std::optional<std::string> card;
  std::vector<std::string> tags;  // at most three

  std::filesystem::path actionFile(std::string_view action) const;
  std::filesystem::path coverFile() const { return folder / cover; }
  std::optional<std::filesystem::path> cardFile() const;
  bool hasAction(std::string_view action) const;
};

// A pet.json that cannot be used; the message says why.
class PetFormatError : public std::runtime_error {
 public:
  explicit PetFormatError(const std::string& what) : std::runtime_error(what) {}
};

// Validates the text of a pet.json in a fixed order and stops at the first failure, throwing
// PetFormatError with that check's message.
Pet parsePet(std::string_view text, const std::filesystem::path& folder);

// Checks that `bytes` are well-formed UTF-8 (no overlong forms, no surrogates); throws
// PetFormatError("pet.json is not valid UTF-8") otherwise.
void requireUtf8(std::string_view bytes);

// The display label of an action key; a key the app does not know is shown as itself.
std::string labelFor(std::string_view action);
// True exactly for "stand", "walk" and "sleep"; every other action plays once.
bool isLooping(std::string_view action);

// Whether `text` is empty or only white space (ASCII and Unicode spaces).
bool isBlank(std::string_view text);

}  // namespace moxie::domain
