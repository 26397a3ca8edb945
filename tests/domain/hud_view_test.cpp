// The status panel's view record, its buttons and where it stands beside the pet.
#include <gtest/gtest.h>

#include "domain/hud_view.h"

namespace moxie::domain {
namespace {

HudView catView() {
  return {.name = "布偶",
          .cover = "/pets/builtin-ragdoll/cover.png",
          .status = "状态很好",
          .companionDays = 3,
          .todayInteractions = 2,
          .intimacy = 51,
          .satiety = 50,
          .health = 100,
          .buttons = hudButtonsFor(Species::cat, {"stand", "walk", "sleep"}),
          .enabled = {"stand", "walk", "sleep"},
          .voiceOn = true};
}

TEST(HudView, ButtonsForAnimalsAndPeople) {
  // An animal's four come first, whatever it has; its own others follow in its order.
  EXPECT_EQ(hudButtonsFor(Species::cat, {"stand", "walk", "sleep"}),
            (std::vector<std::string>{"stand", "walk", "feed", "play", "sleep"}));
  EXPECT_EQ(hudButtonsFor(Species::dog, {"spin", "play", "stand"}),
            (std::vector<std::string>{"stand", "walk", "feed", "play", "spin"}));
  EXPECT_EQ(hudButtonsFor(Species::girl, {"stand", "dance", "act_coy"}),
            (std::vector<std::string>{"stand", "dance", "act_coy"}));
}

TEST(HudView, JsonBothWaysWithEnabledInButtonOrder) {
  const HudView view = catView();
  const Json json = view.toJson();
  EXPECT_EQ(
      json.dump(),
      R"({"name":"布偶","cover":"/pets/builtin-ragdoll/cover.png","status":"状态很好",)"
      R"("companionDays":3,"todayInteractions":2,"intimacy":51,"satiety":50,"health":100,)"
      R"("buttons":["stand","walk","feed","play","sleep"],"enabled":["stand","walk","sleep"],)"
      R"("voiceOn":true,"need":null})");
  EXPECT_EQ(HudView::fromJson(json), view);
  HudView thirsty = view;
  thirsty.need = NeedKind::water;
  EXPECT_EQ(thirsty.toJson()["need"], "water");
  EXPECT_EQ(HudView::fromJson(thirsty.toJson()), thirsty);

  HudView person = view;
  person.satiety.reset();
  person.voiceOn.reset();
  EXPECT_TRUE(person.toJson()["satiety"].is_null());
  EXPECT_EQ(HudView::fromJson(person.toJson()), person);
  EXPECT_NE(person, view);
}

TEST(HudView, WrongTypesAndMissingKeysAreErrors) {
  const struct {
    const char* key;
    Json value;  // null: the key is removed
  } cases[] = {
      {"name", 3},           {"companionDays", "3"},      {"intimacy", 1.5}, {"satiety", "50"},
      {"buttons", {"a", 1}}, {"enabled", "stand"},        {"voiceOn", 1},    {"health", nullptr},
      {"status", nullptr},   {"todayInteractions", 1e12}, {"need", "tea"},   {"need", 1},
  };
  for (const auto& c : cases) {
    Json json = catView().toJson();
    if (c.value.is_null())
      json.erase(c.key);
    else
      json[c.key] = c.value;
    EXPECT_THROW(HudView::fromJson(json), std::invalid_argument) << c.key;
  }
  EXPECT_THROW(HudView::fromJson(Json::array()), std::invalid_argument);
}

TEST(HudView, PositionBesideThePet) {
  const Rect area{0, 0, 1920, 1052};
  const struct {
    const char* what;
    Rect pet;
    Point at;
  } cases[] = {
      {"above, overlapping the top by 24", Rect::fromSize(800, 692, 360, 360), {760, 466}},
      {"near the top: 6 below the pet", Rect::fromSize(800, 100, 360, 360), {760, 466}},
      {"no room above or below: 6 right of the pet, level with its bottom",
       Rect::fromSize(800, 20, 200, 1000),
       {1006, 770}},
      {"no room above or below, more on the left: 6 left of it",
       Rect::fromSize(1100, 20, 200, 1000),
       {654, 770}},
      {"near the right edge: pulled left", Rect::fromSize(1700, 692, 200, 200), {1480, 466}},
      {"near the left edge: pulled right", Rect::fromSize(-50, 692, 200, 200), {0, 466}},
  };
  for (const auto& c : cases) EXPECT_EQ(hudPosition(c.pet, area), c.at) << c.what;
  // Twice the scale on a display 1080 pixels high: the large pet at its starting place, with the
  // panel beside it instead of over its body.
  EXPECT_EQ(hudPosition(Rect::fromSize(504, 166, 360, 360), {0, 0, 960, 526}), (Point{58, 276}));
  // No room on any side: the top of the work area, over the empty top of the pet's square.
  EXPECT_EQ(hudPosition(Rect::fromSize(300, 166, 360, 360), {0, 0, 960, 526}), (Point{260, 0}));
  // A work area narrower than the panel: its left edge.
  EXPECT_EQ(hudPosition(Rect::fromSize(100, 500, 200, 200), {50, 0, 300, 1000}).x, 50);
}

}  // namespace
}  // namespace moxie::domain
