// Meal and drink times: which need is open at a moment, given the last feeding.
#include <gtest/gtest.h>

#include "domain/needs.h"
#include "local_zone.h"

namespace moxie::domain {
namespace {

using testing::localTime;
using testing::LocalZone;

TEST(NeedKind, Texts) {
  EXPECT_EQ(bubbleText(NeedKind::food), "我饿了，想吃饭~");
  EXPECT_EQ(statusText(NeedKind::food), "想吃饭了");
  EXPECT_EQ(bubbleText(NeedKind::water), "口渴了，想喝水~");
  EXPECT_EQ(statusText(NeedKind::water), "想喝水了");
}

TEST(NeedSchedule, SixSlotsInOrderOfTheDay) {
  // The slots are listed by time of day, food and water in turn. The expected array is compared as
  // a whole, so a changed time, kind or order fails here.
  const std::array<NeedSlot, 6> expected = {{{8, 0, NeedKind::food},
                                             {10, 0, NeedKind::water},
                                             {12, 0, NeedKind::food},
                                             {15, 0, NeedKind::water},
                                             {18, 30, NeedKind::food},
                                             {21, 0, NeedKind::water}}};
  EXPECT_EQ(kNeedSchedule, expected);
}

struct NeedCase {
  const char* scenario;
  TimePoint now;
  std::optional<TimePoint> lastServed;
  std::optional<NeedSlot> slot;  // none: no need is open
  // Read only when slot has a value. The rows without an open need leave it at its default.
  TimePoint dueAt{};
};

TEST(OpenNeed, FollowsTheScheduleAndTheLastFeeding) {
  // Must come before the times below, since both localTime and openNeed work in the zone in force
  // when they are called.
  LocalZone zone;
  const auto at = [](int hour, int minute, int second = 0, int ms = 0) {
    return localTime(2024, 5, 14, hour, minute, second, ms);
  };
  // Earlier than all of today's slots, so a feeding at this time closes none of them and acts like
  // never having been fed.
  const TimePoint yesterday = localTime(2024, 5, 13, 20, 0);
  const NeedSlot breakfast{8, 0, NeedKind::food};
  const NeedSlot morningDrink{10, 0, NeedKind::water};
  const NeedSlot lunch{12, 0, NeedKind::food};
  const NeedSlot afternoonDrink{15, 0, NeedKind::water};
  const NeedSlot dinner{18, 30, NeedKind::food};
  const NeedSlot eveningDrink{21, 0, NeedKind::water};
  // A slot is open for two hours, its start included and its end not: lunch runs from 12:00 until
  // just before 14:00. Any feeding at or after the start closes it, whatever the kind, so 08:00
  // closes breakfast but a millisecond earlier doesn't. The feeding isn't compared with now, so
  // one at 09:30 still closes breakfast at 09:00. A feeding at 08:30 precedes 10:00 and leaves the
  // drink open.
  const std::vector<NeedCase> cases = {
      {"09:59, fed yesterday", at(9, 59), yesterday, breakfast, at(8, 0)},
      {"10:00 replaces the food need", at(10, 0), yesterday, morningDrink, at(10, 0)},
      {"14:30 between slots", at(14, 30), yesterday, std::nullopt},
      {"14:30, never fed", at(14, 30), std::nullopt, std::nullopt},
      {"fed 08:30, at 08:30", at(8, 30), at(8, 30), std::nullopt},
      {"fed 08:30, at 09:59", at(9, 59), at(8, 30), std::nullopt},
      {"fed 08:30, at 10:00", at(10, 0), at(8, 30), morningDrink, at(10, 0)},
      {"fed right at the slot's time", at(8, 10), at(8, 0), std::nullopt},
      {"fed a moment before it", at(8, 10), at(7, 59, 59, 999), breakfast, at(8, 0)},
      {"fed later than now (clock set back)", at(9, 0), at(9, 30), std::nullopt},
      {"never fed, 07:59", at(7, 59, 59, 999), std::nullopt, std::nullopt},
      {"never fed, 08:00", at(8, 0), std::nullopt, breakfast, at(8, 0)},
      {"last moment of the drink", at(11, 59, 59, 999), std::nullopt, morningDrink, at(10, 0)},
      {"12:00", at(12, 0), std::nullopt, lunch, at(12, 0)},
      {"14:00 closes lunch", at(14, 0), std::nullopt, std::nullopt},
      {"16:59", at(16, 59), std::nullopt, afternoonDrink, at(15, 0)},
      {"17:00", at(17, 0), std::nullopt, std::nullopt},
      {"18:29", at(18, 29), std::nullopt, std::nullopt},
      {"18:30", at(18, 30), std::nullopt, dinner, at(18, 30)},
      {"20:30", at(20, 30), std::nullopt, std::nullopt},
      {"22:59", at(22, 59), std::nullopt, eveningDrink, at(21, 0)},
      {"23:00", at(23, 0), std::nullopt, std::nullopt},
      {"after midnight", localTime(2024, 5, 15, 0, 30), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto need = openNeed(c.now, c.lastServed);
    if (!c.slot) {
      EXPECT_FALSE(need) << c.scenario;
      continue;
    }
    // ASSERT stops the test here, because the next line dereferences the optional.
    ASSERT_TRUE(need) << c.scenario;
    EXPECT_EQ(*need, (Need{*c.slot, c.dueAt})) << c.scenario;
  }
}

TEST(OpenNeed, DueTimesAreLocalWallClockOnDaylightSavingDays) {
  LocalZone zone;
  // Clocks went forward at 02:00 and back at 03:00 on these days: 08:00 is still 08:00 local.
  for (int month : {3, 10}) {
    const int day = 31 - (month == 10 ? 4 : 0);  // 2024-03-31 and 2024-10-27
    // Adding eight hours to midnight would go wrong on both days: it lands on 09:00 local in
    // March, when an hour is skipped, and on 07:00 in October, when one is repeated.
    const auto need = openNeed(localTime(2024, month, day, 9, 0), std::nullopt);
    ASSERT_TRUE(need) << month;
    EXPECT_EQ(need->dueAt, localTime(2024, month, day, 8, 0)) << month;
    // dayOf gives the local midnight that starts the day, which must hold on days of 23 and 25
    // hours too.
    EXPECT_EQ(dayOf(need->dueAt), localTime(2024, month, day)) << month;
  }
}

TEST(OpenNeed, FollowsTheZoneInForce) {
  const TimePoint instant = fromMillis(1'715'673'600'000);  // 2024-05-14 08:00 UTC
  {
    // The inner block ends this zone before the next one is set, so the two never overlap.
    LocalZone utc("UTC0");
    const auto need = openNeed(instant, std::nullopt);
    ASSERT_TRUE(need);
    EXPECT_EQ(need->slot.hour, 8);
  }
  // In this notation the sign is reversed: minus nine means nine hours ahead of UTC. The same
  // instant is then 17:00, the excluded end of the 15:00 drink.
  LocalZone tokyo("JST-9");  // 17:00 there: between slots
  EXPECT_FALSE(openNeed(instant, std::nullopt));
}

}  // namespace
}  // namespace moxie::domain
