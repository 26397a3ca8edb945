/*
 * Checks the record of adopted, current and preparing pets, the lists and card states derived from
 * it, and the geometry of pet sizes and menu room. LibraryState behaves as a value: adopted() and
 * preparing() leave the original alone and return the changed state, so one constant can serve
 * several assertions. cardStatusFor, filterPets and adoptedPets then combine such a state or a
 * category with a list of pets. The geometry functions are pure and work on rectangles alone.
 */
#include <gtest/gtest.h>

#include "domain/library.h"

namespace moxie::domain {
namespace {

// Sets only the id and the species, which is all the filters and lookups below depend on.
Pet petOf(const std::string& id, Species species) {
  Pet pet;
  pet.id = id;
  pet.species = species;
  return pet;
}

std::vector<std::string> idsOf(const std::vector<Pet>& pets) {
  std::vector<std::string> ids;
  for (const auto& pet : pets) ids.push_back(pet.id);
  return ids;
}

TEST(LibraryState, AdoptedAndPreparing) {
  // The arguments are the current pet, the adopted ones in order, and the one being prepared.
  // Adopting makes the pet current and clears the preparing mark, even when, as with c here,
  // another pet was being prepared.
  const LibraryState state("a", {"a", "b"}, "c");
  EXPECT_EQ(state.adopted("b"), LibraryState("b", {"a", "b"}));  // already adopted: list unchanged
  EXPECT_EQ(state.adopted("d"), LibraryState("d", {"a", "b", "d"}));
  EXPECT_EQ(state.preparing("x"), LibraryState("a", {"a", "b"}, "x"));
  EXPECT_EQ(state.preparing(std::nullopt), LibraryState("a", {"a", "b"}));
  EXPECT_TRUE(state.isAdopted("b"));
  EXPECT_FALSE(state.isAdopted("c"));
}

TEST(LibraryState, JsonFormRoundTripsAndRejectsOtherTypes) {
  const LibraryState state("a", {"a"}, "b");
  EXPECT_EQ(state.toJson().dump(),
            R"({"currentPetId":"a","adoptedPetIds":["a"],"preparingPetId":"b"})");
  EXPECT_EQ(LibraryState::fromJson(state.toJson()), state);
  EXPECT_EQ(LibraryState().toJson().dump(),
            R"({"currentPetId":null,"adoptedPetIds":[],"preparingPetId":null})");
  // Absent keys and a null list read as the empty state, while a value of the wrong type throws,
  // as the cases below show.
  EXPECT_EQ(LibraryState::fromJson(Json::object()), LibraryState());
  EXPECT_EQ(LibraryState::fromJson(Json{{"adoptedPetIds", nullptr}}), LibraryState());
  for (const auto& bad :
       {Json{{"currentPetId", 1}}, Json{{"adoptedPetIds", {1}}}, Json{{"adoptedPetIds", "a"}},
        Json{{"preparingPetId", true}}, Json::array()})
    EXPECT_THROW(LibraryState::fromJson(bad), std::invalid_argument) << bad.dump();
}

TEST(CardStatus, FollowsPrecedence) {
  // cur is being prepared, current and adopted all at once, so each assertion takes away one
  // condition and exposes the next status: missing wins over preparing, preparing over companion.
  const LibraryState state("cur", {"cur", "old"}, "cur");
  EXPECT_EQ(cardStatusFor(false, "cur", state), CardStatus::missing);
  EXPECT_EQ(cardStatusFor(true, "cur", state), CardStatus::preparing);
  EXPECT_EQ(cardStatusFor(true, "cur", state.preparing(std::nullopt)), CardStatus::companion);
  EXPECT_EQ(cardStatusFor(true, "old", state), CardStatus::switchable);
  EXPECT_EQ(cardStatusFor(true, "new", state), CardStatus::adoptable);
}

TEST(FilterPets, BySpeciesOrGroupKeepingOrder) {
  // Species::other counts among the pets and Species::anime among the people, which is why o and a
  // turn up in different groups below.
  const std::vector<Pet> pets = {petOf("d", Species::dog),   petOf("g", Species::girl),
                                 petOf("c", Species::cat),   petOf("o", Species::other),
                                 petOf("a", Species::anime), petOf("b", Species::boy)};
  EXPECT_EQ(idsOf(filterPets(pets, Category::allPets)), (std::vector<std::string>{"d", "c", "o"}));
  EXPECT_EQ(idsOf(filterPets(pets, Category::allPeople)),
            (std::vector<std::string>{"g", "a", "b"}));
  EXPECT_EQ(idsOf(filterPets(pets, Category::cat)), std::vector<std::string>{"c"});
  EXPECT_EQ(idsOf(filterPets(pets, Category::girl)), std::vector<std::string>{"g"});
  EXPECT_TRUE(filterPets({}, Category::dog).empty());
}

TEST(AdoptedPets, InAdoptionOrderSkippingUnknownIds) {
  const std::vector<Pet> pets = {petOf("a", Species::dog), petOf("b", Species::cat)};
  // The order comes from the adoption list, b before a, and not from the vector of pets. The
  // adopted id without a pet is skipped rather than failing.
  EXPECT_EQ(idsOf(adoptedPets(pets, LibraryState("b", {"b", "gone", "a"}))),
            (std::vector<std::string>{"b", "a"}));
  // byId returns a pointer to the element inside the given vector, so the result must not outlive
  // that vector or a change that moves its elements.
  EXPECT_EQ(byId(pets, "b"), &pets[1]);
  EXPECT_EQ(byId(pets, "x"), nullptr);
}

TEST(PetSize, NamesLabelsSides) {
  EXPECT_EQ(petSizeByName("medium"), PetSize::medium);
  EXPECT_EQ(petSizeByName("huge"), std::nullopt);
  EXPECT_EQ(sideOf(PetSize::small), 200);
  EXPECT_EQ(sideOf(PetSize::medium), 270);
  EXPECT_EQ(sideOf(PetSize::large), 360);
  EXPECT_EQ(labelOf(PetSize::medium), "中");
}

TEST(Geometry, ResizedPetStandsOnTheSameLine) {
  // The middle of the bottom edge stays put. Here it is x = 280, y = 860, so a side of 200 gives
  // left 280 - 100 = 180 and top 860 - 200 = 660. Going back to 360 restores the first rectangle.
  EXPECT_EQ(resizedPet(Rect::fromSize(100, 500, 360, 360), PetSize::small),
            (Rect{180, 660, 380, 860}));
  EXPECT_EQ(resizedPet(Rect::fromSize(180, 660, 200, 200), PetSize::large),
            (Rect{100, 500, 460, 860}));
  EXPECT_EQ(resizedPet(Rect::fromSize(0, 0, 270, 270), PetSize::medium), (Rect{0, 0, 270, 270}));
}

// The room is a square of 360 around the pet's centre, used as soon as either side of the pet is
// shorter than that.
TEST(Geometry, MenuRoom) {
  const Rect workArea{0, 0, 1920, 1040};
  // Large enough already.
  EXPECT_EQ(menuRoomFor(Rect::fromSize(5, 5, 360, 360), workArea), Rect::fromSize(5, 5, 360, 360));
  // Centred, then pushed inside the work area.
  EXPECT_EQ(menuRoomFor(Rect::fromSize(0, 800, 200, 200), workArea), (Rect{0, 680, 360, 1040}));
  // The centre is (1900, 100), so the square would span 1720 to 2080 across and -80 to 280 down.
  // It moves left by 160 and down by 80 to fit.
  EXPECT_EQ(menuRoomFor(Rect::fromSize(1800, 0, 200, 200), workArea), (Rect{1560, 0, 1920, 360}));
  // Without a work area nothing is clamped.
  EXPECT_EQ(menuRoomFor(Rect::fromSize(0, 800, 200, 200), std::nullopt),
            (Rect{-80, 720, 280, 1080}));
  // Wide but short still needs the room.
  EXPECT_EQ(menuRoomFor(Rect::fromSize(500, 500, 400, 200), workArea), (Rect{520, 420, 880, 780}));
  // A work area smaller than the room keeps the room at its top-left corner.
  EXPECT_EQ(menuRoomFor(Rect::fromSize(50, 50, 100, 100), Rect{10, 20, 210, 220}),
            (Rect{10, 20, 370, 380}));
}

}  // namespace
}  // namespace moxie::domain
