#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/custom_request.h"

namespace moxie::domain {

// A pet of the account that this computer lacks, and where the server offers it: a catalog
// character by its code, or a delivered made-to-order pet by its request.
struct MissingPet {
  std::string petId;
  std::optional<std::string> code;         // a catalog character
  std::optional<CustomDelivery> delivery;  // a made-to-order pet
  friend bool operator==(const MissingPet&, const MissingPet&) = default;
};

struct MissingPetsInputs {
  // The account's companion while this computer does not show it yet.
  std::optional<std::string> wantedCurrent;
  std::vector<std::string> adopted;
  // None when the server's list could not be had: those pets wait for the next look.
  std::optional<std::vector<CustomDelivery>> deliveries;
  std::optional<std::set<std::string>> catalogCodes;
  // Ids complete on this computer.
  std::set<std::string> installed;
};

struct MissingPetsPlan {
  // In the order they are fetched: the wanted companion first (it shows as soon as it is in),
  // then the adopted pets as they were adopted, then made-to-order pets delivered but not adopted,
  // in the server's order. Each pet once.
  std::vector<MissingPet> fetch;
  // Adopted (or wanted) pets missing here that the server no longer offers.
  std::vector<std::string> notOffered;
};

MissingPetsPlan planMissingPets(const MissingPetsInputs& inputs);

// The made-to-order pets to announce as made: neither adopted (the account has it already) nor
// seen before, on this computer or another.
std::vector<CustomDelivery> readyToAnnounce(const std::vector<CustomDelivery>& installed,
                                            const std::vector<std::string>& adopted,
                                            const std::vector<std::string>& seen);

}  // namespace moxie::domain
