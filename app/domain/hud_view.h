#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/library.h"
#include "domain/local_time.h"
#include "domain/needs.h"
#include "domain/pet.h"
#include "domain/stats.h"

namespace moxie::domain {

using Json = nlohmann::ordered_json;

// What the status panel beside the pet shows. An immutable value; the pet window sends it to the
// panel's window as JSON.
struct HudView {
  std::string name;
  // Full path of the pet's cover picture.
  std::string cover;
  std::string status;
  int companionDays = 0;
  int todayInteractions = 0;
  int intimacy = 0;
  // None for people, whose satiety is not kept.
  std::optional<int> satiety;
  int health = 0;
  std::vector<std::string> buttons;
  std::set<std::string> enabled;
  // None when the pet has no voices; otherwise whether one is chosen.
  std::optional<bool> voiceOn;
  // The open need, which the feed button serves.
  std::optional<NeedKind> need;

  // Every key, "enabled" in the order of `buttons`.
  Json toJson() const;
  // Every key is required ("satiety" and "voiceOn" may be null); throws std::invalid_argument
  // naming the first key of a wrong type.
  static HudView fromJson(const Json& object);

  friend bool operator==(const HudView&, const HudView&) = default;
};

// The panel's action buttons: for animals "stand", "walk", "feed", "play" and then the pet's other
// actions in its order; for people the pet's actions as they are.
std::vector<std::string> hudButtonsFor(Species species, const std::vector<std::string>& actions);

// The panel's view of `pet` with its statistics at `now`: the open need's status while one is
// open, the values rounded (halves away from zero), satiety only for animals, every button enabled
// that is one of the pet's actions. `voiceOn` is none when the pet has no voices.
HudView hudViewFor(const Pet& pet, const PetStats& stats, const std::optional<Need>& openNeed,
                   std::optional<bool> voiceOn, TimePoint now);

inline constexpr double kHudWidth = 440;
inline constexpr double kHudHeight = 250;

// The panel's top-left beside the pet, inside the work area: above it, overlapping its top by 24
// pixels, or 6 pixels below it, centred on it; where the work area is too short for either, 6
// pixels to its left or right (the side with more room), level with its bottom. The panel comes up
// under a pointer resting on the pet and must not cover its body: with no room on any side it goes
// to the top of the work area, over the upper part of the pet's square rather than the pet.
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
Point hudPosition(const Rect& pet, const Rect& workArea);

}  // namespace moxie::domain
