#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/catalog_character.h"
#include "domain/library.h"
#include "domain/pet.h"

namespace moxie::domain {

// Catalog pets only: where the character stands on this machine.
enum class DownloadState { available, downloading, installed };

// One card of a grid: an installed pet, or a catalog character shown by its placeholder.
struct PlazaEntry {
  Pet pet;
  // Set for a catalog character that is not installed or is downloading.
  std::optional<CatalogCharacter> remote;
  bool isRemote() const { return remote.has_value(); }
};

// What the library knows: the scanned pets, which of them are complete, the catalog and the
// downloads in flight (code to fraction).
struct LibraryView {
  const std::vector<Pet>& localPets;
  const std::set<std::string>& completeIds;
  const std::vector<CatalogCharacter>& catalog;
  const std::map<std::string, double>& downloadProgress;
  // The cached card picture of a code, when there is one.
  std::function<std::optional<std::filesystem::path>(const std::string& code)> cardOf = {};
};

// The code of a catalog pet: its id without "paid-", for a pet of origin paid; else none.
std::optional<std::string> codeOf(const Pet& pet);
DownloadState downloadStateOf(const LibraryView& library, const std::string& code);
// The discover grid: local pets that are not catalog pets, then the catalog in its order, then
// installed catalog pets the catalog no longer offers.
std::vector<PlazaEntry> plazaPets(const LibraryView& library, Category category);
// The card record of a catalog character not installed: its card picture is `cardFile` when set.
Pet placeholderPet(const CatalogCharacter& character,
                   const std::optional<std::filesystem::path>& cardFile);

// Labels: groups, categories (in table order per group), species as lists show them.
std::string labelOf(Group group);
std::string labelOf(Category category);
std::vector<Category> categoriesOf(Group group);
Category firstCategoryOf(Group group);
std::string speciesLabel(Species species);
// "TA" for people, "它" for animals.
std::string pronounFor(Species species);

// The pet grid: columns for an available width, and the height every card gets.
inline constexpr double kGridGap = 18;
int gridColumns(double width);
double cardWidth(double width, int columns);
double cardHeight(double width, int columns, bool anyVoiceLine);

// The card's main button: the first row of the table that holds.
struct MainButton {
  enum class Action { none, download, adopt };
  std::string label;
  Action action = Action::none;
  bool spinner = false;
  bool enabled() const { return action != Action::none; }
  friend bool operator==(const MainButton&, const MainButton&) = default;
};
MainButton mainButtonFor(std::optional<DownloadState> download, double progress, CardStatus status,
                         Species species);
// The card shows a voice line: the pet has voices and is not a catalog pet still to install.
bool showsVoiceLine(const Pet& pet, std::optional<DownloadState> download);
// The card's picture is dimmed: incomplete files, unless it is a catalog character to install.
bool dimsPicture(CardStatus status, std::optional<DownloadState> download);

}  // namespace moxie::domain
