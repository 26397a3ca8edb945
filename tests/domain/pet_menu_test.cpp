// The pet menu's and the tray's entries, and how the quit limit is written.
#include <gtest/gtest.h>

#include "domain/pet_menu.h"

namespace moxie::domain {
namespace {

// Writes each entry as its value, with a star when ticked, so one comparison covers which entries
// exist, their order and the current choice.
std::vector<std::string> values(const std::vector<MenuItem>& items) {
  std::vector<std::string> result;
  for (const auto& item : items) result.push_back(item.value + (item.ticked ? "*" : ""));
  return result;
}

using Strings = std::vector<std::string>;

TEST(PetMenu, FirstLevelShowsActionsAndVoicesOnlyWhenThePetHasThem) {
  // The first flag brings in the actions entry and the second the voices entry. The other four are
  // present in each combination tried here.
  EXPECT_EQ(values(petMenuTop(true, true)),
            (Strings{"actions", "voices", "sizes", "hide", "open", "quit"}));
  EXPECT_EQ(values(petMenuTop(true, false)), (Strings{"actions", "sizes", "hide", "open", "quit"}));
  EXPECT_EQ(values(petMenuTop(false, false)), (Strings{"sizes", "hide", "open", "quit"}));
  const auto top = petMenuTop(true, true);
  EXPECT_EQ(top[0].label, "动作");
  EXPECT_EQ(top[1].label, "声音");
  EXPECT_EQ(top[4].label, "打开宠物库");
}

TEST(PetMenu, SecondLevelsTickTheCurrentChoiceAndGiveTheirPicks) {
  const auto actions = petMenuActions({"stand", "walk", "feed"}, "walk");
  EXPECT_EQ(values(actions), (Strings{"stand", "walk*", "feed"}));
  // An entry's id is a prefix for its submenu followed by its value, so the ids stay distinct
  // between submenus.
  EXPECT_EQ(actions[2].id, "pet-menu-action-feed");
  EXPECT_EQ(actions[2].label, labelFor("feed"));

  const std::vector<PetVoice> voices{{"sweet", "甜甜"}, {"calm", "安静"}};
  // The off entry isn't one of the pet's voices: petMenuVoices adds it after them, and it is
  // ticked when no voice is chosen.
  EXPECT_EQ(values(petMenuVoices(voices, "calm")), (Strings{"sweet", "calm*", "off"}));
  const auto silent = petMenuVoices(voices, std::nullopt);
  EXPECT_EQ(values(silent), (Strings{"sweet", "calm", "off*"}));
  EXPECT_EQ(silent[2].id, "pet-menu-voice-off");
  EXPECT_EQ(silent[2].label, "静音");
  EXPECT_EQ(silent[0].label, "甜甜");

  const auto sizes = petMenuSizes(PetSize::medium);
  EXPECT_EQ(values(sizes), (Strings{"large", "medium*", "small"}));
  EXPECT_EQ(sizes[0].id, "pet-menu-size-large");
  EXPECT_EQ(sizes[0].label, labelOf(PetSize::large));

  // Only entries that act at once have a direct pick. One that leads to a second level, such as
  // sizes, gives no value, and its choice goes through petMenuSecondPick with both levels.
  EXPECT_EQ(petMenuDirectPick("hide"), PetMenuPick(PetMenuHide{}));
  EXPECT_EQ(petMenuDirectPick("open"), PetMenuPick(PetMenuOpenLibrary{}));
  EXPECT_EQ(petMenuDirectPick("quit"), PetMenuPick(PetMenuQuit{}));
  EXPECT_EQ(petMenuDirectPick("sizes"), std::nullopt);
  EXPECT_EQ(petMenuSecondPick("actions", "feed"), PetMenuPick(PetMenuAction{"feed"}));
  // Choosing off becomes a voice pick holding no voice, the same absence that makes petMenuVoices
  // tick that entry.
  EXPECT_EQ(petMenuSecondPick("voices", "off"), PetMenuPick(PetMenuVoice{std::nullopt}));
  EXPECT_EQ(petMenuSecondPick("voices", "calm"), PetMenuPick(PetMenuVoice{"calm"}));
  EXPECT_EQ(petMenuSecondPick("sizes", "small"), PetMenuPick(PetMenuSize{PetSize::small}));
  EXPECT_EQ(petMenuSecondPick("sizes", "huge"), std::nullopt);
}

TEST(PetMenu, TrayMenuLabelsTheToggleWithItsHotKey) {
  // The arguments say whether the pet is hidden, whether the program starts with the system, and
  // whether there is a pet. The first picks the toggle's label, the second the tick on autostart,
  // the third whether the toggle is enabled.
  const auto shown = trayMenu(false, true, true);
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0], (TrayItem{"open", "打开宠物库", false, false}));
  EXPECT_EQ(shown[1].label, "隐藏宠物  Ctrl+Alt+H");
  EXPECT_EQ(shown[2], (TrayItem{"autostart", "开机启动", true, true}));
  // The entry before quit has an empty key, so code that handles a choice can't match it to an
  // action. It still takes up an index, which puts quit at 4.
  EXPECT_EQ(shown[3].key, "");
  EXPECT_EQ(shown[4], (TrayItem{"quit", "退出", false, false}));
  EXPECT_EQ(trayMenu(true, false, true)[1].label, "显示宠物  Ctrl+Alt+H");
  EXPECT_FALSE(trayMenu(true, false, true)[2].checked);
  // Without a pet there is nothing to hide or show.
  EXPECT_TRUE(shown[1].enabled);
  EXPECT_FALSE(trayMenu(false, true, false)[1].enabled);
}

TEST(PetMenu, DurationsAreWrittenWithSixDecimals) {
  using std::chrono::microseconds;
  EXPECT_EQ(formatDuration(std::chrono::seconds(2)), "0:00:02.000000");
  // 3,723,500,001 microseconds are 3723 whole seconds, or 1 h 2 min 3 s, with 500,001 left over.
  // Hours aren't padded, minutes and seconds are.
  EXPECT_EQ(formatDuration(microseconds(3'723'500'001)), "1:02:03.500001");
  // A negative duration is written as zero, without a minus sign.
  EXPECT_EQ(formatDuration(microseconds(-5)), "0:00:00.000000");
}

// Scenario: near the bottom of the screen the menu opened above the pointer with "退出" nearest it.
// A menu 200 × 300 whose first entry's middle is 20 below its top and whose last entry starts 260
// below it, on a work area of 1000 × 700, for a pet standing in (600, 340)-(960, 700).
TEST(MenuPlace, TheFirstEntryUnderThePointerAndNeverTheLast) {
  const Rect area{0, 0, 1000, 700};
  const Rect pet{600, 340, 960, 700};
  struct Case {
    double x, y;
    std::pair<double, double> place;
    const char* what;
  };
  // The top is the pointer's y less 20, held between 0 and 700 - 300 = 400, and the left edge is
  // held to at most 1000 - 200 = 800. For y = 690 the top would be 400 and the last entry would
  // start at 660, under the pointer, so the menu goes above the pet at 340 - 300 = 40. For y = 500
  // the top is also 400, but 500 lies above 660, so it stays.
  const std::vector<Case> cases = {
      {700, 380, {700, 360}, "room below: the first entry under the pointer"},
      {700, 500, {700, 400}, "moved up to fit, the pointer over a middle entry"},
      {700, 690, {700, 40}, "the last entry would be under it: above the pet"},
      {900, 380, {800, 360}, "kept inside on the right"},
      {700, 5, {700, 0}, "kept inside at the top"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(menuPlace(c.x, c.y, 200, 300, 20, 260, area, pet), c.place) << c.what;
}

}  // namespace
}  // namespace moxie::domain
