#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/library_state.h"
#include "domain/pet.h"

namespace moxie::domain {

// How the library shows one pet's card, in order of precedence.
enum class CardStatus { missing, preparing, companion, switchable, adoptable };

CardStatus cardStatusFor(bool installed, const std::string& id, const LibraryState& state);

enum class Group { pets, people };
enum class Category { allPets, dog, cat, other, allPeople, boy, girl, anime };

Group groupOf(Category category);
Group groupOf(Species species);
// The species a category stands for; none for allPets and allPeople.
std::optional<Species> speciesOf(Category category);

// Pets of the category's species, or of its group when it has none; the order stays.
std::vector<Pet> filterPets(const std::vector<Pet>& pets, Category category);
// The pets of `state`'s adopted list, in that list's order; ids without a pet are skipped.
std::vector<Pet> adoptedPets(const std::vector<Pet>& pets, const LibraryState& state);
const Pet* byId(const std::vector<Pet>& pets, std::string_view id);

// The user's choice of pet window size; the window is a square of the size's side.
enum class PetSize { small, medium, large };

int sideOf(PetSize size);
std::string labelOf(PetSize size);
std::string_view nameOf(PetSize size);
std::optional<PetSize> petSizeByName(std::string_view name);

// A rectangle in logical pixels.
struct Rect {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;

  static Rect fromSize(double left, double top, double width, double height) {
    return {left, top, left + width, top + height};
  }
  double width() const { return right - left; }
  double height() const { return bottom - top; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The pet window resized to `size`, standing on the same bottom line with the same horizontal
// centre.
Rect resizedPet(const Rect& bounds, PetSize size);
// The room the pet window needs while its menu is open: at least 360 × 360 around its centre,
// kept inside the work area when one is known.
Rect menuRoomFor(const Rect& bounds, const std::optional<Rect>& workArea);

}  // namespace moxie::domain
