/*
 * Decides what the pet grids show: which cards appear for a category, where a catalog character
 * stands on this machine, and each card's labels, button and size. plazaPets merges the scanned
 * pets with the catalog, asking downloadStateOf for each matching character and using
 * placeholderPet for those not installed. The link between both sides is the id, "paid-" followed
 * by the code. Everything is computed from the arguments, so a caller must ask again after the
 * library changes.
 */
#include "domain/plaza.h"

#include <algorithm>
#include <cmath>

namespace moxie::domain {

namespace {

// A category with a species of its own takes only that species; one without takes every species of
// its group.
bool matches(Category category, Species species) {
  const auto wanted = speciesOf(category);
  return wanted ? *wanted == species : groupOf(species) == groupOf(category);
}

}  // namespace

// An id such as "paid-x1" gives "x1". The origin is tested too, so a custom pet whose id happens
// to start with "paid-" has no code.
std::optional<std::string> codeOf(const Pet& pet) {
  static constexpr std::string_view kPrefix = "paid-";
  if (pet.origin != PetOrigin::paid || !pet.id.starts_with(kPrefix)) return std::nullopt;
  return pet.id.substr(kPrefix.size());
}

DownloadState downloadStateOf(const LibraryView& library, const std::string& code) {
  // A download in flight wins over files already present, so a pet being fetched again shows as
  // downloading. Being installed takes both a scanned record and a place in completeIds.
  if (library.downloadProgress.contains(code)) return DownloadState::downloading;
  const std::string id = "paid-" + code;
  const Pet* pet = byId(library.localPets, id);
  if (pet && library.completeIds.contains(id)) return DownloadState::installed;
  return DownloadState::available;
}

std::vector<PlazaEntry> plazaPets(const LibraryView& library, Category category) {
  std::vector<PlazaEntry> entries;
  const auto local = filterPets(library.localPets, category);
  for (const auto& pet : local)
    if (pet.origin != PetOrigin::paid) entries.push_back({pet, std::nullopt});
  for (const auto& character : library.catalog) {
    if (!matches(category, character.species)) continue;
    // The dereference of byId relies on downloadStateOf having just found that pet, so petId()
    // must equal "paid-" plus the code. In the other branch cardOf is tested before the call,
    // because calling an empty std::function throws.
    if (downloadStateOf(library, character.code) == DownloadState::installed)
      entries.push_back({*byId(library.localPets, character.petId()), std::nullopt});
    else
      entries.push_back({placeholderPet(character, library.cardOf ? library.cardOf(character.code)
                                                                  : std::nullopt),
                         character});
  }
  // Offered characters were already added from the catalog, so skipping them here prevents double
  // cards. Pets no longer offered appear only when complete and not being downloaded.
  for (const auto& pet : local) {
    const auto code = codeOf(pet);
    if (pet.origin != PetOrigin::paid || !code) continue;
    const bool offered = std::any_of(library.catalog.begin(), library.catalog.end(),
                                     [&](const auto& c) { return c.code == *code; });
    if (!offered && !library.downloadProgress.contains(*code) &&
        library.completeIds.contains(pet.id))
      entries.push_back({pet, std::nullopt});
  }
  return entries;
}

Pet placeholderPet(const CatalogCharacter& character,
                   const std::optional<std::filesystem::path>& cardFile) {
  Pet pet;
  pet.id = character.petId();
  pet.name = character.name;
  pet.species = character.species;
  pet.origin = PetOrigin::paid;
  pet.blurb = character.blurb;
  // The minimum keeps the end iterator within the list when a character has fewer than three tags.
  pet.tags.assign(character.tags.begin(),
                  character.tags.begin() + std::min<size_t>(3, character.tags.size()));
  pet.walkFacing = Facing::right;
  // The path is split so that Pet::cardFile, which joins folder and card, gives the same file
  // again. Without a picture both stay empty and cardFile returns nothing.
  if (cardFile) {
    pet.folder = cardFile->parent_path();
    pet.card = cardFile->filename().string();
  }
  return pet;
}

std::string labelOf(Group group) {
  return group == Group::pets ? "宠物" : "人物";
}

std::string labelOf(Category category) {
  switch (category) {
    case Category::allPets:
    case Category::allPeople:
      return "全部";
    case Category::dog:
      return "狗狗";
    case Category::cat:
      return "猫咪";
    case Category::other:
      return "其他宠物";
    case Category::boy:
      return "男生";
    case Category::girl:
      return "女生";
    case Category::anime:
      return "二次元";
  }
  return "";
}

std::vector<Category> categoriesOf(Group group) {
  if (group == Group::pets)
    return {Category::allPets, Category::dog, Category::cat, Category::other};
  return {Category::allPeople, Category::boy, Category::girl, Category::anime};
}

Category firstCategoryOf(Group group) {
  return categoriesOf(group).front();
}

// Searches the categories for the one standing for this species, so the wording lives in labelOf
// alone. Categories for which speciesOf gives nothing never match.
std::string speciesLabel(Species species) {
  for (const auto group : {Group::pets, Group::people})
    for (const auto category : categoriesOf(group))
      if (speciesOf(category) == species) return labelOf(category);
  return "";
}

std::string pronounFor(Species species) {
  return groupOf(species) == Group::people ? "TA" : "它";
}

// One column per full 220 units of width, held between 2 and 6: a width of 1000 gives 4, and 300
// gives 2 although only one fits.
int gridColumns(double width) {
  return std::clamp(static_cast<int>(std::floor(width / 220)), 2, 6);
}

// The gaps lie between the columns only. For a width of 1000 and 4 columns, (1000 - 3 * 18) / 4 is
// 236.5. `columns` must not be zero.
double cardWidth(double width, int columns) {
  return (width - (columns - 1) * kGridGap) / columns;
}

// One height serves the whole grid, so a single card with a voice line adds the 30 to all. With
// 236.5 wide cards the result is about 329.7, or 359.7 with the voice line.
double cardHeight(double width, int columns, bool anyVoiceLine) {
  return (cardWidth(width, columns) - 16) / 1.15 + 138 + (anyVoiceLine ? 30 : 0);
}

MainButton mainButtonFor(std::optional<DownloadState> download, double progress, CardStatus status,
                         Species species) {
  using Action = MainButton::Action;
  // The download state is looked at before the card status; an installed pet and one without a
  // download state both fall through to the switch.
  if (download == DownloadState::available) return {"下载", Action::download};
  if (download == DownloadState::downloading) {
    // Progress is held to 0 to 1 before rounding, so the label stays between 0% and 100%; 0.456
    // shows as 46%.
    const auto percent = static_cast<int>(std::lround(std::clamp(progress, 0.0, 1.0) * 100));
    return {"下载中 " + std::to_string(percent) + "%", Action::none};
  }
  switch (status) {
    case CardStatus::missing:
      return {"素材缺失", Action::none};
    case CardStatus::preparing:
      return {"正在准备…", Action::none, true};
    case CardStatus::companion:
      return {"陪伴中", Action::none};
    case CardStatus::switchable:
      return {"换" + pronounFor(species) + "陪我", Action::adopt};
    case CardStatus::adoptable:
      return {"带" + pronounFor(species) + "回家", Action::adopt};
  }
  return {};
}

bool showsVoiceLine(const Pet& pet, std::optional<DownloadState> download) {
  return !pet.voices.empty() && (!download || download == DownloadState::installed);
}

// A character not yet installed naturally has no files, so a missing status dims the picture only
// outside the available and downloading states.
bool dimsPicture(CardStatus status, std::optional<DownloadState> download) {
  return status == CardStatus::missing && download != DownloadState::available &&
         download != DownloadState::downloading;
}

}  // namespace moxie::domain
