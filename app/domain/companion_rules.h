#pragma once

#include <optional>
#include <string>

#include "domain/local_time.h"
#include "domain/pet.h"

namespace moxie::domain {

// The action that makes the pet look cute when the pointer rests on it: "act_coy" for people;
// for animals the first of "act_cute", "lick_paw", "play" it has. None when it has none of them.
std::optional<std::string> coaxActionFor(const Pet& pet);

// How likely a roam is a nap rather than a walk: 0.8 from 22:00 to 06:59 local time, else 0.4.
double sleepChance(TimePoint now);

}  // namespace moxie::domain
