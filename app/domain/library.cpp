/*
 * Answers questions about the pets from the list and the LibraryState passed in, and keeps nothing
 * between calls. A category resolves to one species or, failing that, to a whole group, and
 * filterPets selects by whichever applies. The size functions all read one constant table, and the
 * rectangle functions derive new window bounds from the current ones and a size.
 */
#include "domain/library.h"

#include <algorithm>

namespace moxie::domain {

// The order of the tests settles overlaps: LibraryState::adopted makes a pet current and also
// lists it, so testing isAdopted first would show the companion as switchable.
CardStatus cardStatusFor(bool installed, const std::string& id, const LibraryState& state) {
  if (!installed) return CardStatus::missing;
  if (state.preparingPetId() == id) return CardStatus::preparing;
  if (state.currentPetId() == id) return CardStatus::companion;
  if (state.isAdopted(id)) return CardStatus::switchable;
  return CardStatus::adoptable;
}

Group groupOf(Category category) {
  switch (category) {
    case Category::allPets:
    case Category::dog:
    case Category::cat:
    case Category::other:
      return Group::pets;
    default:
      return Group::people;
  }
}

Group groupOf(Species species) {
  switch (species) {
    case Species::girl:
    case Species::boy:
    case Species::anime:
      return Group::people;
    default:
      return Group::pets;
  }
}

std::optional<Species> speciesOf(Category category) {
  switch (category) {
    case Category::dog:
      return Species::dog;
    case Category::cat:
      return Species::cat;
    case Category::other:
      return Species::other;
    case Category::boy:
      return Species::boy;
    case Category::girl:
      return Species::girl;
    case Category::anime:
      return Species::anime;
    default:
      return std::nullopt;
  }
}

std::vector<Pet> filterPets(const std::vector<Pet>& pets, Category category) {
  const auto species = speciesOf(category);
  const auto group = groupOf(category);
  std::vector<Pet> result;
  std::copy_if(pets.begin(), pets.end(), std::back_inserter(result), [&](const Pet& pet) {
    return species ? pet.species == *species : groupOf(pet.species) == group;
  });
  return result;
}

std::vector<Pet> adoptedPets(const std::vector<Pet>& pets, const LibraryState& state) {
  std::vector<Pet> result;
  for (const auto& id : state.adoptedPetIds()) {
    for (const auto& pet : pets)
      if (pet.id == id) result.push_back(pet);
  }
  return result;
}

// The pointer refers into `pets` and is valid only while that vector is neither changed nor
// destroyed. Null when no id matches; the first match when ids repeat.
const Pet* byId(const std::vector<Pet>& pets, std::string_view id) {
  auto it = std::find_if(pets.begin(), pets.end(), [&](const Pet& pet) { return pet.id == id; });
  return it == pets.end() ? nullptr : &*it;
}

namespace {

struct PetSizeRow {
  PetSize size;
  std::string_view name;
  std::string_view label;
  int side;
};

// Keep the rows in the order of PetSize: rowOf uses the enum's value as the index.
constexpr PetSizeRow kPetSizes[] = {
    {PetSize::small, "small", "小", 200},
    {PetSize::medium, "medium", "中", 270},
    {PetSize::large, "large", "大", 360},
};

const PetSizeRow& rowOf(PetSize size) {
  return kPetSizes[static_cast<size_t>(size)];
}

}  // namespace

int sideOf(PetSize size) {
  return rowOf(size).side;
}
std::string labelOf(PetSize size) {
  return std::string(rowOf(size).label);
}
std::string_view nameOf(PetSize size) {
  return rowOf(size).name;
}

std::optional<PetSize> petSizeByName(std::string_view name) {
  for (const auto& row : kPetSizes)
    if (row.name == name) return row.size;
  return std::nullopt;
}

Rect resizedPet(const Rect& bounds, PetSize size) {
  const double side = sideOf(size);
  // For bounds from 100 to 300 both ways and medium (270), left is 200 - 135 = 65 and top is 300 -
  // 270 = 30, so the bottom stays at 300.
  const double left = (bounds.left + bounds.right) / 2 - side / 2;
  const double top = bounds.bottom - side;
  return {left, top, left + side, top + side};
}

Rect menuRoomFor(const Rect& bounds, const std::optional<Rect>& workArea) {
  constexpr double kRoom = 360;
  if (bounds.width() >= kRoom && bounds.height() >= kRoom) return bounds;
  double left = (bounds.left + bounds.right) / 2 - kRoom / 2;
  double top = (bounds.top + bounds.bottom) / 2 - kRoom / 2;
  if (workArea) {
    // With a work area from 0 to 1920 and a centre at 1900, left moves from 1720 back to 1560. The
    // inner max keeps the upper limit from dropping below the lower one, which std::clamp does not
    // allow; in an area narrower than 360 the room starts at its left edge and runs past the
    // right.
    left = std::clamp(left, workArea->left, std::max(workArea->left, workArea->right - kRoom));
    top = std::clamp(top, workArea->top, std::max(workArea->top, workArea->bottom - kRoom));
  }
  return {left, top, left + kRoom, top + kRoom};
}

}  // namespace moxie::domain
