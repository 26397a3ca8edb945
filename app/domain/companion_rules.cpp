/*
 * Chooses the action a pet shows when coaxed and the odds that it naps.
 */
#include "domain/companion_rules.h"

#include <array>

#include "domain/stats.h"

namespace moxie::domain {

std::optional<std::string> coaxActionFor(const Pet& pet) {
  static const std::array<const char*, 1> people{"act_coy"};
  static const std::array<const char*, 3> animals{"act_cute", "lick_paw", "play"};
  const auto first = [&pet](const auto& candidates) -> std::optional<std::string> {
    for (const char* candidate : candidates)
      if (pet.hasAction(candidate)) return candidate;
    return std::nullopt;
  };
  // The species picks the list, and the order within the list decides: an animal with "play" and
  // "lick_paw" gives "lick_paw".
  return hasSatiety(pet.species) ? first(animals) : first(people);
}

double sleepChance(TimePoint now) {
  const int hour = localHour(now);
  // The night spans midnight, hence the "or": 23 passes the first test, 3 the second, 7 neither.
  return hour >= 22 || hour < 7 ? 0.8 : 0.4;
}

}  // namespace moxie::domain
