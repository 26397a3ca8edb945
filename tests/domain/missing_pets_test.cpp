// Which of the account's pets a computer fetches, in what order, and which made-to-order pets it
// announces.
#include <gtest/gtest.h>

#include "domain/missing_pets.h"

namespace moxie::domain {
namespace {

using Ids = std::vector<std::string>;

Ids fetched(const MissingPetsPlan& plan) {
  Ids ids;
  for (const auto& pet : plan.fetch) ids.push_back(pet.petId);
  return ids;
}

const CustomDelivery kOrange{7, "custom-7-ab", "橘子"};
const CustomDelivery kDumpling{9, "custom-9-cd", "团子"};

TEST(MissingPets, TheCompanionComesFirstThenTheAdoptedThenTheOtherDeliveries) {
  struct Case {
    const char* what;
    MissingPetsInputs inputs;
    Ids fetch;
    Ids notOffered;
  };
  const Case cases[] = {
      {"a new computer: the companion, then adoption order, then what was only delivered",
       {.wantedCurrent = "custom-7-ab",
        .adopted = {"builtin-shiba", "paid-bunny", "custom-7-ab"},
        .deliveries = std::vector{kDumpling, kOrange},
        .catalogCodes = std::set<std::string>{"bunny", "panda"},
        .installed = {"builtin-shiba"}},
       {"custom-7-ab", "paid-bunny", "custom-9-cd"},
       {}},
      {"installed pets and repeats are left alone",
       {.wantedCurrent = "paid-bunny",
        .adopted = {"paid-bunny", "paid-panda", "paid-bunny"},
        .deliveries = std::vector{kOrange},
        .catalogCodes = std::set<std::string>{"bunny", "panda"},
        .installed = {"paid-panda", "custom-7-ab"}},
       {"paid-bunny"},
       {}},
      {"what the server no longer offers is reported, the rest still comes",
       {.adopted = {"paid-gone", "custom-5-zz", "builtin-retired", "paid-bunny"},
        .deliveries = std::vector{kOrange},
        .catalogCodes = std::set<std::string>{"bunny"}},
       {"paid-bunny", "custom-7-ab"},
       {"paid-gone", "custom-5-zz", "builtin-retired"}},
      {"lists that could not be had: their pets wait, neither fetched nor reported",
       {.wantedCurrent = "custom-7-ab", .adopted = {"paid-bunny", "builtin-retired"}},
       {},
       {"builtin-retired"}},
      {"nothing missing", {.adopted = {"builtin-shiba"}, .installed = {"builtin-shiba"}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto plan = planMissingPets(c.inputs);
    EXPECT_EQ(fetched(plan), c.fetch);
    EXPECT_EQ(plan.notOffered, c.notOffered);
  }
  // Each fetch says where it comes from.
  const auto plan = planMissingPets(cases[0].inputs);
  EXPECT_EQ(plan.fetch[0].delivery, kOrange);
  EXPECT_EQ(plan.fetch[1].code, "bunny");
  EXPECT_EQ(plan.fetch[1].delivery, std::nullopt);
}

// A made-to-order pet was announced again on every computer the account signed in on, and after
// signing out and in: an adopted pet or a seen notice is never announced again.
TEST(MissingPets, OnlyPetsNeitherAdoptedNorSeenAreAnnounced) {
  const std::vector<CustomDelivery> installed{kOrange, kDumpling};
  EXPECT_EQ(readyToAnnounce(installed, {}, {}), installed);
  EXPECT_EQ(readyToAnnounce(installed, {"custom-7-ab"}, {}), std::vector{kDumpling});
  EXPECT_EQ(readyToAnnounce(installed, {}, {"custom-9-cd"}), std::vector{kOrange});
  EXPECT_TRUE(readyToAnnounce(installed, {"custom-7-ab"}, {"custom-9-cd"}).empty());
}

}  // namespace
}  // namespace moxie::domain
