/*
 * Builds the view a pet's panel shows, carries it through JSON and finds the panel's place on the
 * screen. hudViewFor gathers the pet, its stats and an open need into one HudView, and toJson and
 * fromJson form a strict pair: a missing or wrongly typed member throws std::invalid_argument,
 * with `need` the one member that may be left out. hudPosition is independent of the view and
 * works only on rectangles.
 */
#include "domain/hud_view.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace moxie::domain {

namespace {

// The reference points into `object`, so it is valid only as long as that object lives and is not
// changed.
const Json& field(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end())
    throw std::invalid_argument(std::string("hud view has no \"") + key + "\"");
  return *it;
}

[[noreturn]] void wrongType(const char* key, const char* type) {
  throw std::invalid_argument(std::string("hud view \"") + key + "\" is not " + type);
}

std::string text(const Json& object, const char* key) {
  const Json& value = field(object, key);
  if (!value.is_string()) wrongType(key, "a string");
  return value.get<std::string>();
}

int integer(const Json& value, const char* key) {
  // The range is tested on the 64-bit value before it is narrowed, so 3000000000 is reported as a
  // wrong type instead of wrapping to a negative number.
  if (!value.is_number_integer() || value.get<int64_t>() < std::numeric_limits<int>::min() ||
      value.get<int64_t>() > std::numeric_limits<int>::max())
    wrongType(key, "an integer");
  return int(value.get<int64_t>());
}

std::vector<std::string> texts(const Json& object, const char* key) {
  const Json& value = field(object, key);
  if (!value.is_array()) wrongType(key, "a list of strings");
  std::vector<std::string> list;
  for (const Json& element : value) {
    if (!element.is_string()) wrongType(key, "a list of strings");
    list.push_back(element.get<std::string>());
  }
  return list;
}

bool isPerson(Species species) {
  return species == Species::girl || species == Species::boy || species == Species::anime;
}

}  // namespace

Json HudView::toJson() const {
  // The set is sorted by name, so the list is built from `buttons` to give it the panel's order. A
  // name that is enabled but not among the buttons is not written.
  Json enabledInOrder = Json::array();
  for (const auto& button : buttons)
    if (enabled.contains(button)) enabledInOrder.push_back(button);
  return Json{{"name", name},
              {"cover", cover},
              {"status", status},
              {"companionDays", companionDays},
              {"todayInteractions", todayInteractions},
              {"intimacy", intimacy},
              {"satiety", satiety ? Json(*satiety) : Json(nullptr)},
              {"health", health},
              {"buttons", buttons},
              {"enabled", std::move(enabledInOrder)},
              {"voiceOn", voiceOn ? Json(*voiceOn) : Json(nullptr)},
              {"need", need ? Json(std::string(nameOf(*need))) : Json(nullptr)}};
}

HudView HudView::fromJson(const Json& object) {
  if (!object.is_object()) throw std::invalid_argument("hud view is not an object");
  HudView view;
  view.name = text(object, "name");
  view.cover = text(object, "cover");
  view.status = text(object, "status");
  view.companionDays = integer(field(object, "companionDays"), "companionDays");
  view.todayInteractions = integer(field(object, "todayInteractions"), "todayInteractions");
  view.intimacy = integer(field(object, "intimacy"), "intimacy");
  // The key must be present, but null is a valid value and means the pet has no satiety to show.
  if (const Json& satiety = field(object, "satiety"); !satiety.is_null())
    view.satiety = integer(satiety, "satiety");
  view.health = integer(field(object, "health"), "health");
  view.buttons = texts(object, "buttons");
  const auto enabled = texts(object, "enabled");
  view.enabled = std::set<std::string>(enabled.begin(), enabled.end());
  if (const Json& voiceOn = field(object, "voiceOn"); !voiceOn.is_null()) {
    if (!voiceOn.is_boolean()) wrongType("voiceOn", "a boolean");
    view.voiceOn = voiceOn.get<bool>();
  }
  // Optional: a view without it has no need open.
  if (const auto need = object.find("need"); need != object.end() && !need->is_null()) {
    // A value that is not text and a name needKindNamed does not know both end as none, and the
    // next line throws for either.
    view.need = need->is_string() ? needKindNamed(need->get<std::string>()) : std::nullopt;
    if (!view.need) wrongType("need", "\"food\" or \"water\"");
  }
  return view;
}

std::vector<std::string> hudButtonsFor(Species species, const std::vector<std::string>& actions) {
  // People get exactly their own actions. Others start with the four fixed buttons, and the rest
  // follow without repeats: "play" and "act_cute" give stand, walk, feed, play, act_cute.
  if (isPerson(species)) return actions;
  std::vector<std::string> buttons{"stand", "walk", "feed", "play"};
  for (const auto& action : actions)
    if (std::find(buttons.begin(), buttons.end(), action) == buttons.end())
      buttons.push_back(action);
  return buttons;
}

namespace {

// Rounded for display; a value out of all proportion (a synchronised record is not clamped) is
// held to what the panel can show.
int displayed(double value) {
  // This test must come first: clamp passes NaN through, and converting NaN to int is undefined.
  // The bound of 1e9 fits in an int.
  if (std::isnan(value)) return 0;
  return static_cast<int>(std::round(std::clamp(value, -1e9, 1e9)));
}

// Counts take this overload, so they are clamped as integers without a detour through double.
int displayed(int64_t value) {
  return static_cast<int>(std::clamp<int64_t>(value, -1'000'000'000, 1'000'000'000));
}

}  // namespace

HudView hudViewFor(const Pet& pet, const PetStats& stats, const std::optional<Need>& openNeed,
                   std::optional<bool> voiceOn, TimePoint now) {
  const bool satiety = hasSatiety(pet.species);
  HudView view;
  view.name = pet.name;
  view.cover = pet.coverFile().string();
  // An open need takes the status line over from the wording based on the stats.
  view.status =
      std::string(openNeed ? statusText(openNeed->slot.kind) : statusText(stats, satiety));
  view.companionDays = displayed(companionDays(stats, now));
  view.todayInteractions = displayed(stats.todayInteractions);
  view.intimacy = displayed(stats.intimacy);
  if (satiety) view.satiety = displayed(stats.satiety);
  view.health = displayed(stats.health);
  view.buttons = hudButtonsFor(pet.species, pet.actions);
  // The fixed buttons are listed even when the pet lacks the action, so only those it really has
  // are enabled.
  for (const auto& button : view.buttons)
    if (pet.hasAction(button)) view.enabled.insert(button);
  view.voiceOn = voiceOn;
  // The need is passed on only to a pet that can be fed; for others the status line still words
  // it, but `need` stays unset.
  if (openNeed && pet.hasAction("feed")) view.need = openNeed->slot.kind;
  return view;
}

Point hudPosition(const Rect& pet, const Rect& workArea) {
  constexpr double kGap = 6;
  // The panel is centred on the pet and pushed back inside the work area. The max matters when the
  // area is narrower than the panel: clamp needs its bounds in order, and the panel then starts at
  // the left edge.
  const double centred = std::clamp((pet.left + pet.right) / 2 - kHudWidth / 2, workArea.left,
                                    std::max(workArea.left, workArea.right - kHudWidth));
  // The pets stand on the bottom of their square: its top 24 pixels are empty.
  if (const double above = pet.top + 24 - kHudHeight; above >= workArea.top)
    return {centred, above};
  // Tried only when there is no room above; here the gap is added, since the pet's feet reach the
  // bottom of its square.
  if (const double below = pet.bottom + kGap; below + kHudHeight <= workArea.bottom)
    return {centred, below};
  const double roomLeft = pet.left - workArea.left;
  const double roomRight = workArea.right - pet.right;
  // Neither above nor below fits, so the panel goes beside the pet if the wider side can hold it
  // and the gap.
  if (std::max(roomLeft, roomRight) >= kHudWidth + kGap) {
    // Beside the pet the two bottoms line up, moved only as far as the work area requires.
    const double level = std::clamp(pet.bottom - kHudHeight, workArea.top,
                                    std::max(workArea.top, workArea.bottom - kHudHeight));
    // Equal room on both sides goes to the left.
    return {roomLeft >= roomRight ? pet.left - kGap - kHudWidth : pet.right + kGap, level};
  }
  // With no side large enough the panel sits at the top of the work area, where it may cover the
  // pet.
  return {centred, workArea.top};
}

}  // namespace moxie::domain
