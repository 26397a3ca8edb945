/*
 * Decides which absent pets to fetch and which delivered ones to announce, working only on the
 * lists passed in. Planning sends every candidate id through one function, which drops repeats and
 * installed pets, then sorts the rest by id prefix into the fetch list or the not-offered list.
 */
#include "domain/missing_pets.h"

#include <algorithm>

namespace moxie::domain {

namespace {

constexpr std::string_view kCatalogPrefix = "paid-";
constexpr std::string_view kCustomPrefix = "custom-";

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

MissingPetsPlan planMissingPets(const MissingPetsInputs& inputs) {
  MissingPetsPlan plan;
  std::set<std::string> looked;
  const auto deliveryOf = [&inputs](const std::string& id) -> std::optional<CustomDelivery> {
    if (!inputs.deliveries) return std::nullopt;
    for (const auto& delivery : *inputs.deliveries)
      if (delivery.petId == id) return delivery;
    return std::nullopt;
  };
  const auto consider = [&](const std::string& id) {
    // The id is recorded before anything else is decided, so its first appearance fixes its place
    // and later ones are ignored.
    if (!looked.insert(id).second || inputs.installed.contains(id)) return;
    if (id.starts_with(kCatalogPrefix)) {
      // Without the catalog the pet goes into neither list, so a failed lookup is not mistaken for
      // a withdrawn offer.
      if (!inputs.catalogCodes) return;
      // "paid-x1" gives the code "x1".
      const std::string code = id.substr(kCatalogPrefix.size());
      if (inputs.catalogCodes->contains(code))
        plan.fetch.push_back({.petId = id, .code = code});
      else
        plan.notOffered.push_back(id);
    } else if (id.starts_with(kCustomPrefix)) {
      if (!inputs.deliveries) return;
      if (auto delivery = deliveryOf(id))
        plan.fetch.push_back({.petId = id, .delivery = std::move(delivery)});
      else
        plan.notOffered.push_back(id);
    } else {
      // Built in: shipped with the program or not at all.
      plan.notOffered.push_back(id);
    }
  };
  // The order of these three passes is the fetch order, because `consider` only appends.
  if (inputs.wantedCurrent) consider(*inputs.wantedCurrent);
  for (const auto& id : inputs.adopted) consider(id);
  if (inputs.deliveries)
    for (const auto& delivery : *inputs.deliveries) consider(delivery.petId);
  return plan;
}

std::vector<CustomDelivery> readyToAnnounce(const std::vector<CustomDelivery>& installed,
                                            const std::vector<std::string>& adopted,
                                            const std::vector<std::string>& seen) {
  std::vector<CustomDelivery> ready;
  for (const auto& delivery : installed)
    if (!contains(adopted, delivery.petId) && !contains(seen, delivery.petId))
      ready.push_back(delivery);
  return ready;
}

}  // namespace moxie::domain
