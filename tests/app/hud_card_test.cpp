// The status card: its layout for animals and people, and what its presses report.
#include <QApplication>
#include <QMouseEvent>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "domain/pet_menu.h"
#include "hud_window/hud_card.h"

namespace moxie::hud_window {
namespace {

domain::HudView viewOf(domain::Species species, std::vector<std::string> actions,
                       std::optional<bool> voiceOn) {
  domain::HudView view{.name = "布偶", .status = "状态很好", .intimacy = 50, .health = 100};
  if (species != domain::Species::girl) view.satiety = 50;
  view.buttons = domain::hudButtonsFor(species, actions);
  view.enabled = {actions.begin(), actions.end()};
  view.voiceOn = voiceOn;
  return view;
}

TEST(HudCard, TilesAndButtonRowsForAnimalsAndPeople) {
  const QSizeF panel(440, 250);
  const auto cat = layOutHud(viewOf(domain::Species::cat, {"stand"}, true), panel, 60, 70);
  EXPECT_EQ(cat.tiles.size(), 3u);
  ASSERT_EQ(cat.buttons.size(), 4u);  // stand, walk, feed, play: one row
  EXPECT_FALSE(cat.compact);
  for (const auto& button : cat.buttons) EXPECT_EQ(button.top(), cat.buttons[0].top());
  EXPECT_TRUE(cat.voice.has_value());

  const auto girl =
      layOutHud(viewOf(domain::Species::girl, {"stand", "walk", "dance", "act_coy", "talk"}, {}),
                panel, 60, 70);
  EXPECT_EQ(girl.tiles.size(), 2u);
  ASSERT_EQ(girl.buttons.size(), 5u);  // a four-column grid of two rows
  EXPECT_TRUE(girl.compact);
  EXPECT_EQ(girl.buttons[4].left(), girl.buttons[0].left());
  EXPECT_GT(girl.buttons[4].top(), girl.buttons[0].bottom());
  EXPECT_FALSE(girl.voice.has_value());

  // Ten buttons still fit inside the card; a long name leaves room for the switch.
  const auto many = layOutHud(viewOf(domain::Species::cat,
                                     {"stand", "walk", "sleep", "feed", "play", "spin", "lick_paw",
                                      "act_cute", "pet_head", "run"},
                                     false),
                              panel, 900, 70);
  for (const auto& button : many.buttons) EXPECT_TRUE(many.card.contains(button)) << button.top();
  EXPECT_LE(many.voice->right(), many.days.left());
  EXPECT_GE(many.voice->left(), many.name.right());
}

TEST(HudCard, PressesReportEnabledButtonsTheSwitchAndClose) {
  HudCard card;
  card.resize(440, 250);
  card.setView(viewOf(domain::Species::cat, {"stand", "walk"}, true));
  QSignalSpy actions(&card, &HudCard::actionPressed);
  QSignalSpy closes(&card, &HudCard::closePressed);
  const auto click = [&card](QPointF at) {
    QMouseEvent press(QEvent::MouseButtonPress, at, card.mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&card, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, card.mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&card, &release);
  };
  const HudLayout parts = card.layout();
  click(parts.buttons[1].center());  // walk
  click(parts.buttons[2].center());  // feed: not enabled, sends nothing
  click(parts.voice->center());
  click(parts.close.center());
  click(parts.tiles[0].center());  // nothing there to press
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0][0].toString(), "walk");
  EXPECT_EQ(actions[1][0].toString(), "voiceToggle");
  EXPECT_EQ(closes.size(), 1);

  // The buttons change between press and release: the press was on a button that is gone.
  const QPointF at = parts.buttons[0].center();
  QMouseEvent press(QEvent::MouseButtonPress, at, card.mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&card, &press);
  card.setView(viewOf(domain::Species::girl, {"dance", "stand"}, true));
  QMouseEvent release(QEvent::MouseButtonRelease, at, card.mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&card, &release);
  EXPECT_EQ(actions.size(), 2);
}

// Scenario: the panel said 站立, 行走, 喂食 where the pet menu said 待机, 走路, 吃饭. An action is
// called the same in both.
TEST(HudCard, ButtonsAreNamedAsThePetMenuNamesTheActions) {
  const std::vector<std::string> keys = {"stand", "walk", "feed", "play", "sleep", "act_cute"};
  const auto menu = domain::petMenuActions(keys, std::nullopt);
  ASSERT_EQ(menu.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(hudButtonLabel(keys[i]).toStdString(), menu[i].label) << keys[i];
  // A thirsty pet is served by feeding: both call the button so while the need is open.
  const auto thirsty = domain::petMenuActions(keys, std::nullopt, domain::NeedKind::water);
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(hudButtonLabel(keys[i], domain::NeedKind::water).toStdString(), thirsty[i].label)
        << keys[i];
  EXPECT_EQ(thirsty[2].label, "喂水");
  EXPECT_EQ(domain::petMenuActions(keys, std::nullopt, domain::NeedKind::food)[2].label, "喂食");
}

}  // namespace
}  // namespace moxie::hud_window
