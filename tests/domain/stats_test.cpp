// A pet's statistics: their file form, how time changes them, interactions, days together and the
// status text.
#include <gtest/gtest.h>

#include "domain/needs.h"
#include "domain/stats.h"
#include "local_zone.h"

namespace moxie::domain {

// Failures show the record as its file form.
void PrintTo(const PetStats& stats, std::ostream* out) {
  *out << stats.toJson().dump();
}

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using testing::localTime;
using testing::LocalZone;

// Built on a fresh record, so the start of companionship and the interaction day match updatedAt,
// intimacy is 50 and today's count is 0. Tests that compare records made at different times must
// allow for that.
PetStats withValues(double satiety, double health, TimePoint updatedAt) {
  PetStats stats = PetStats::fresh(updatedAt);
  stats.satiety = satiety;
  stats.health = health;
  return stats;
}

TEST(PetStats, FreshRecordAndItsExactFileForm) {
  LocalZone zone;
  // The odd seconds and milliseconds show that the record keeps the full instant, while the
  // interaction day is cut back to local midnight.
  const TimePoint now = localTime(2024, 5, 14, 9, 30, 15, 250);
  const PetStats stats = PetStats::fresh(now);
  // The values stand in field order: intimacy, satiety, health, start of companionship,
  // interaction day, today's count, last update.
  EXPECT_EQ(stats, (PetStats{50, 50, 100, now, localTime(2024, 5, 14), 0, now}));
  const auto ms = std::to_string(toMillis(now));
  // The exact text fixes the order of the keys. The three values are written with a decimal point
  // even when whole, and the times as whole milliseconds.
  EXPECT_EQ(stats.toJson().dump(), R"({"intimacy":50.0,"satiety":50.0,"health":100.0,)"
                                   R"("companionStartedAt":)" +
                                       ms + R"(,"interactionDay":)" +
                                       std::to_string(toMillis(localTime(2024, 5, 14))) +
                                       R"(,"todayInteractions":0,"updatedAt":)" + ms + "}");
}

TEST(PetStats, NumbersKeepTheirShortestFormAndReadBack) {
  // 0.1 + 0.2 is not the double nearest to 0.3, so it needs all 17 digits to read back as the same
  // value. A shorter form would change the record on each save and load.
  const struct {
    double value;
    const char* text;
  } cases[] = {{50, "50.0"}, {46.4, "46.4"}, {0.1 + 0.2, "0.30000000000000004"},
               {0, "0.0"},   {100, "100.0"}, {33.333333333333336, "33.333333333333336"}};
  for (const auto& c : cases) {
    PetStats stats = PetStats::fresh(fromMillis(1'700'000'000'123));
    stats.satiety = c.value;
    const Json json = stats.toJson();
    EXPECT_EQ(json["satiety"].dump(), c.text);
    EXPECT_EQ(PetStats::fromJson(Json::parse(json.dump())), stats) << c.text;
  }
  // Integers are numbers too; nothing is clamped on reading.
  const auto read = PetStats::fromJson(Json::parse(
      R"({"updatedAt":-5,"intimacy":120,"satiety":-3,"health":7.5,"companionStartedAt":1,)"
      R"("interactionDay":2,"todayInteractions":3})"));
  // 120 and -3 lie outside 0 to 100 and are kept as they are. The object lists updatedAt first, so
  // reading goes by key and not by position.
  EXPECT_EQ(read, (PetStats{120, -3, 7.5, fromMillis(1), fromMillis(2), 3, fromMillis(-5)}));
}

TEST(PetStats, TheFirstBadKeyNamesTheError) {
  const Json good = PetStats::fresh(fromMillis(1'700'000'000'000)).toJson();
  const auto with = [&good](const char* key, Json value) {
    Json changed = good;
    changed[key] = std::move(value);
    return changed;
  };
  const auto without = [&good](const char* key) {
    Json changed = good;
    changed.erase(key);
    return changed;
  };
  // An absent key and a value of the wrong type give the same message. 1e3 is refused although it
  // is whole, because it is stored as a floating-point number. 18446744073709551615 is an integer
  // but too large for a signed 64-bit time.
  const struct {
    Json object;
    const char* message;
  } cases[] = {
      {with("intimacy", "50"), R"(stats "intimacy" is not a number)"},
      {without("satiety"), R"(stats "satiety" is not a number)"},
      {with("health", nullptr), R"(stats "health" is not a number)"},
      {with("companionStartedAt", 1.5), R"(stats "companionStartedAt" is not an integer)"},
      {with("interactionDay", 1e3), R"(stats "interactionDay" is not an integer)"},
      {with("todayInteractions", true), R"(stats "todayInteractions" is not an integer)"},
      {without("updatedAt"), R"(stats "updatedAt" is not an integer)"},
      {with("updatedAt", Json::parse("18446744073709551615")),
       R"(stats "updatedAt" is not an integer)"},
      // Read in order: the earlier key is named.
      {[&] {
         // Two keys are broken at once. The error must name health, which is read before
         // updatedAt.
         Json twoBad = with("health", "x");
         twoBad["updatedAt"] = "y";
         return twoBad;
       }(),
       R"(stats "health" is not a number)"},
      {Json::array(), "stats is not an object"},
  };
  for (const auto& c : cases) {
    try {
      PetStats::fromJson(c.object);
      // Reached only when fromJson did not throw. Without this line a bad object that was accepted
      // would pass unnoticed.
      ADD_FAILURE() << "read " << c.object.dump();
    } catch (const StatsFormatError& error) {
      EXPECT_STREQ(error.what(), c.message) << c.object.dump();
    }
  }
}

TEST(HasSatiety, AnimalsOnly) {
  for (Species species : allSpecies()) {
    // People are listed by name here, so a species added later is expected to be an animal until
    // this line says otherwise.
    const bool person =
        species == Species::girl || species == Species::boy || species == Species::anime;
    EXPECT_EQ(hasSatiety(species), !person) << nameOf(species);
  }
}

struct AdvanceCase {
  const char* scenario;
  double satiety, health;
  std::chrono::milliseconds elapsed;
  bool hasSatiety;
  double expectedSatiety, expectedHealth;
};

TEST(AdvanceStats, SatietyFallsAndHealthFollowsIt) {
  LocalZone zone;
  // Satiety falls 100 / 24, about 4.17, an hour. Below 20 health loses 2 an hour, and from 20 to
  // 50 it holds. From 50 to 20 takes 30 / 4.17 = 7.2 hours, so after 8 hours health has fallen for
  // 0.8 hours: 80 - 1.6 = 78.4. After 24 hours it is 80 - 16.8 * 2 = 46.4. These values need the
  // moment of crossing, not just the satiety at either end.
  const std::vector<AdvanceCase> cases = {
      {"one minute: below 50 at once", 50, 80, minutes(1), true, 50 - 100.0 / 24 / 60, 80},
      {"7 h: satiety not yet below 20", 50, 80, hours(7), true, 50 - 700.0 / 24, 80},
      {"8 h: health falls 2 an hour after 7.2 h", 50, 80, hours(8), true, 50 - 800.0 / 24, 78.4},
      {"12 h: satiety empty", 50, 80, hours(12), true, 0, 70.4},
      {"24 h", 50, 80, hours(24), true, 0, 46.4},
      {"between 20 and 50 health holds", 35, 70, hours(3), true, 22.5, 70},
      {"full: health climbs 5 an hour", 100, 60, hours(1), true, 100 - 100.0 / 24, 65},
      {"health stops at 100", 100, 99, hours(1), true, 100 - 100.0 / 24, 100},
      {"health stops at 0", 0, 1, hours(1), true, 0, 0},
      {"a person's satiety never changes", 50, 40, hours(10), false, 50, 90},
      {"a person's health climbs to 100", 10, 40, hours(24), false, 10, 100},
      {"half a minute", 50, 80, std::chrono::seconds(30), true, 50 - 100.0 / 24 / 120, 80},
  };
  const TimePoint start = localTime(2024, 5, 14, 1, 0);
  for (const auto& c : cases) {
    const PetStats advanced =
        advanceStats(withValues(c.satiety, c.health, start), start + c.elapsed, c.hasSatiety);
    // The rate is a fraction without an exact double, so the values are compared with a tolerance.
    // The time below must match exactly.
    EXPECT_NEAR(advanced.satiety, c.expectedSatiety, 1e-9) << c.scenario;
    EXPECT_NEAR(advanced.health, c.expectedHealth, 1e-9) << c.scenario;
    EXPECT_EQ(advanced.updatedAt, start + c.elapsed) << c.scenario;
    // Time alone does not lower intimacy.
    EXPECT_EQ(advanced.intimacy, 50) << c.scenario;
  }
}

TEST(AdvanceStats, SimulatesAtMostThirtyDays) {
  LocalZone zone;
  const TimePoint now = localTime(2024, 6, 20, 12, 0);
  // 15 days beyond the limit. updatedAt must still become now, or the time that was left out would
  // be counted at the next call.
  const PetStats long45 = withValues(50, 100, now - days(45));
  const PetStats long30 = withValues(50, 100, now - days(30));
  const PetStats advanced = advanceStats(long45, now, true);
  EXPECT_EQ(advanced.satiety, 0);
  EXPECT_EQ(advanced.health, 0);
  EXPECT_EQ(advanced.updatedAt, now);
  // The same as 30 days exactly, also for values that do not run out (a person, health capped).
  PetStats expected = advanceStats(long30, now, true);
  // withValues started the two records on different days, and advancing keeps that start. It is
  // evened out here so that the remaining fields can be compared as a whole.
  expected.companionStartedAt = advanced.companionStartedAt;
  EXPECT_EQ(advanced, expected);
  PetStats person45 = long45, person30 = long30;
  person45.health = person30.health = 0;
  EXPECT_EQ(advanceStats(person45, now, false).health, advanceStats(person30, now, false).health);
}

TEST(AdvanceStats, AClockThatDidNotMoveOnOrWentBackChangesOnlyTheTime) {
  LocalZone zone;
  const TimePoint then = localTime(2024, 5, 14, 15, 0);
  PetStats stats = withValues(42, 77, then);
  stats.todayInteractions = 4;
  // The second time is an hour earlier but on the same local day, so today's count of 4 stays. The
  // record still takes over the earlier time, so later calls measure from the clock as it now
  // stands.
  for (const TimePoint now : {then, then - hours(1)}) {
    PetStats expected = stats;
    expected.updatedAt = now;
    EXPECT_EQ(advanceStats(stats, now, true), expected);
  }
}

TEST(AdvanceStats, LocalMidnightResetsTodaysCount) {
  LocalZone zone;
  // One minute before local midnight, so the two calls below fall on either side of it with hardly
  // any time passing.
  PetStats stats = withValues(80, 100, localTime(2024, 5, 14, 23, 59));
  stats.todayInteractions = 5;
  const PetStats sameDay = advanceStats(stats, localTime(2024, 5, 14, 23, 59, 59, 999), true);
  EXPECT_EQ(sameDay.todayInteractions, 5);
  EXPECT_EQ(sameDay.interactionDay, localTime(2024, 5, 14));
  // Exactly 00:00 already belongs to the new day. What resets the count is the change of date, not
  // 24 hours gone by.
  const PetStats nextDay = advanceStats(stats, localTime(2024, 5, 15, 0, 0), true);
  EXPECT_EQ(nextDay.todayInteractions, 0);
  EXPECT_EQ(nextDay.interactionDay, localTime(2024, 5, 15));
  EXPECT_EQ(companionDays(stats, localTime(2024, 5, 14, 23, 59)), 1);
  // Just one minute after the start this is day 2, as days are counted by date and the first one
  // counts as 1.
  EXPECT_EQ(companionDays(nextDay, nextDay.updatedAt), 2);
  // rollDay alone does nothing else.
  PetStats expected = stats;
  // updatedAt and the three values are left as they were. A caller that wants them moved on as
  // well has to use advanceStats.
  expected.interactionDay = localTime(2024, 5, 15);
  expected.todayInteractions = 0;
  EXPECT_EQ(rollDay(stats, localTime(2024, 5, 15, 9, 0)), expected);
  // An earlier time on the same day changes nothing, so the count of 5 stays.
  EXPECT_EQ(rollDay(stats, localTime(2024, 5, 14, 0, 0)), stats);
}

TEST(RecordInteraction, RaisesIntimacyAndFeedingRaisesSatiety) {
  LocalZone zone;
  const TimePoint now = localTime(2024, 5, 14, 12, 0);
  // An interaction adds 1 to intimacy, and feeding adds 30 to satiety, each stopping at 100: 90 +
  // 30 gives 100, and 99.5 + 1 gives 100. Playing leaves satiety alone.
  const struct {
    const char* scenario;
    double intimacy, satiety;
    bool fed;
    double expectedIntimacy, expectedSatiety;
  } cases[] = {
      {"feeding at 90 gives 100", 50, 90, true, 51, 100},
      {"feeding at 20", 50, 20, true, 51, 50},
      {"playing leaves satiety", 50, 20, false, 51, 20},
      {"intimacy stops at 100", 100, 60, false, 100, 60},
      {"intimacy 99.5 reaches 100", 99.5, 60, false, 100, 60},
  };
  for (const auto& c : cases) {
    // The record was last updated at the moment of the interaction, so no time passes and the
    // table can hold exact values.
    PetStats stats = withValues(c.satiety, 100, now);
    stats.intimacy = c.intimacy;
    stats.todayInteractions = 2;
    const PetStats after = recordInteraction(stats, now, c.fed, true);
    EXPECT_EQ(after.intimacy, c.expectedIntimacy) << c.scenario;
    EXPECT_EQ(after.satiety, c.expectedSatiety) << c.scenario;
    EXPECT_EQ(after.todayInteractions, 3) << c.scenario;
  }
  // Time is advanced first: the first interaction of a new day counts one.
  PetStats yesterday = withValues(50, 100, localTime(2024, 5, 13, 22, 0));
  yesterday.todayInteractions = 9;
  const PetStats first = recordInteraction(yesterday, localTime(2024, 5, 14, 0, 0), true, true);
  // The new day first sets the 9 back to 0, and then the interaction adds 1. In the other order
  // the result would be 0.
  EXPECT_EQ(first.todayInteractions, 1);
  // Two hours cost 200 / 24, about 8.33, and the meal adds 30 afterwards: 50 - 8.33 + 30 = 71.67.
  EXPECT_NEAR(first.satiety, 50 - 200.0 / 24 + 30, 1e-9);
}

TEST(CompanionDays, CountsCalendarDaysWhateverTheClocksDid) {
  LocalZone zone;
  // The result is the difference between the two local dates plus 1, and at least 1. From 31 March
  // to 1 April 2024 just 23 hours pass here, so dividing by 24 hours would give 1 and not 2. From
  // 1 March to 1 November there are 245 dates in between, hence 246.
  const struct {
    TimePoint started, now;
    int64_t days;
  } cases[] = {
      {localTime(2024, 5, 14, 0, 0), localTime(2024, 5, 14, 23, 59), 1},
      {localTime(2024, 5, 14, 23, 59), localTime(2024, 5, 15, 0, 0), 2},
      // 23 and 25 hour days in between.
      {localTime(2024, 3, 30, 23, 30), localTime(2024, 3, 31, 23, 30), 2},
      {localTime(2024, 3, 31, 0, 0), localTime(2024, 4, 1, 0, 0), 2},
      {localTime(2024, 10, 27, 0, 0), localTime(2024, 10, 27, 23, 59), 1},
      {localTime(2024, 10, 26, 23, 0), localTime(2024, 10, 28, 0, 30), 3},
      {localTime(2024, 3, 1, 0, 0), localTime(2024, 11, 1, 0, 0), 246},
      // A clock set before the first day.
      {localTime(2024, 5, 14, 9, 0), localTime(2024, 5, 10, 9, 0), 1},
  };
  for (const auto& c : cases) {
    PetStats stats = PetStats::fresh(c.started);
    EXPECT_EQ(companionDays(stats, c.now), c.days) << toMillis(c.started) << " " << toMillis(c.now);
  }
}

// Records are not clamped on reading, so any 64-bit time may reach the calendar questions.
TEST(LocalTime, ExtremeInstantsStayInRange) {
  LocalZone zone;
  const TimePoint now = localTime(2024, 5, 14, 12, 0);
  for (const int64_t ms :
       {INT64_MIN, INT64_MIN + 1, int64_t{-1}, int64_t{0}, INT64_MAX - 1, INT64_MAX}) {
    const TimePoint t = fromMillis(ms);
    // The start of a day may not lie after the moment asked about, even where the true midnight
    // would fall below the smallest 64-bit time.
    EXPECT_LE(dayOf(t), t) << ms;
    // The start of a day is its own start, so asking again must not slip back another day.
    EXPECT_EQ(dayOf(dayOf(t)), dayOf(t)) << ms;
    // The result is not looked at. The call is here to show that it gets through at the ends of
    // the range.
    atLocalTime(t, 23, 59);
    PetStats stats = PetStats::fresh(now);
    // All three times are set to the extreme value, so each calculation with a difference from now
    // meets it, in the far past and in the far future.
    stats.companionStartedAt = stats.interactionDay = stats.updatedAt = t;
    EXPECT_GE(companionDays(stats, now), 1) << ms;
    const PetStats advanced = advanceStats(stats, now, true);
    // However wrong the stored times were, one advance brings the record back to the present time
    // and day.
    EXPECT_EQ(advanced.updatedAt, now) << ms;
    EXPECT_EQ(advanced.interactionDay, dayOf(now)) << ms;
  }
}

// Where clocks go back from 01:00 to 00:00 a day has two midnights: it begins at the first,
// whatever the calendar was asked before, and today's count is not reset in the middle of it.
TEST(LocalTime, ADayWithTwoMidnightsBeginsAtTheFirst) {
  // The zones are POSIX rules, in which the sign is turned round: 1 means an hour behind UTC. Both
  // name the moment of the change themselves, so the test sets the rules it needs.
  const struct {
    const char* zone;
    int64_t firstMidnight;  // seconds since the epoch
  } cases[] = {
      {"<-01>1<+00>,M3.5.0/0,M10.5.0/1", 1'698'537'600},  // 2023-10-29 00:00 +00
      {"CST5CDT,M3.2.0/0,M11.1.0/1", 1'699'156'800},      // 2023-11-05 00:00 CDT
  };
  for (const auto& c : cases) {
    LocalZone zone(c.zone);
    const TimePoint start = fromMillis(c.firstMidnight * 1000);
    // One date lies in summer time and the other in winter time, so the earlier question leaves
    // the calendar on either side of the change before the real one is asked.
    for (const TimePoint askedBefore : {start - days(90), start + days(40)}) {
      // 30 and 90 minutes after the first midnight the clock reads 00:30 both times. Both must
      // lead back to the same start, which the clock reading alone cannot tell.
      for (const minutes later : {minutes(0), minutes(30), minutes(90), minutes(720)}) {
        // The answer is dropped. The question is asked so that anything remembered from it could
        // disturb the next one.
        dayOf(askedBefore);
        EXPECT_EQ(toMillis(dayOf(start + later)), toMillis(start))
            << c.zone << " +" << later.count() << " min, asked " << toMillis(askedBefore);
      }
      dayOf(askedBefore);
      // The record is made and played with at the same moment, ten hours into the long day, so its
      // count is 1 and no time has to be advanced.
      const PetStats played =
          recordInteraction(PetStats::fresh(start + hours(10)), start + hours(10), false, true);
      // The result is not used. The call stands between the interaction and the advance, and the
      // count below must come out the same after it.
      openNeed(start + hours(11), std::nullopt);
      EXPECT_EQ(advanceStats(played, start + hours(12), true).todayInteractions, 1)
          << c.zone << ", asked " << toMillis(askedBefore);
    }
  }
}

TEST(StatusText, RoundedValuesHalvesAwayFromZero) {
  // The values are rounded first and then compared with 60 for health and 20 and 50 for satiety:
  // 59.49 becomes 59 and reads unwell, 59.5 becomes 60 and reads well. Health is looked at before
  // hunger, so 0 and 0 gives unwell. Without satiety, a value of 0 does not count as hungry.
  const struct {
    double satiety, health;
    bool hasSatiety;
    const char* text;
  } cases[] = {
      {80, 59.49, true, "不太舒服"}, {80, 59.5, true, "状态很好"}, {0, 59.49, false, "不太舒服"},
      {0, 60, false, "状态很好"},    {19.49, 80, true, "饿坏了"},  {19.5, 80, true, "有点饿了"},
      {49.49, 80, true, "有点饿了"}, {49.5, 80, true, "状态很好"}, {100, 100, true, "状态很好"},
      {0, 0, true, "不太舒服"},
  };
  for (const auto& c : cases) {
    const PetStats stats = withValues(c.satiety, c.health, fromMillis(0));
    EXPECT_EQ(statusText(stats, c.hasSatiety), c.text) << c.satiety << " " << c.health;
  }
}

TEST(StatsMap, KeepsFirstInsertionOrderAndReplacesInPlace) {
  const PetStats a = PetStats::fresh(fromMillis(1)), b = PetStats::fresh(fromMillis(2));
  StatsMap map;
  map.put("z", a);
  map.put("a", a);
  // The second put under "z" replaces the value and keeps its place in front of "a", so the size
  // stays 2.
  map.put("z", b);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "z");
  EXPECT_EQ(*map.find("z"), b);
  // An unknown key gives a null pointer and adds no entry, so a caller must test the result before
  // using it.
  EXPECT_EQ(map.find("m"), nullptr);
  // Equal records built separately must hash alike, or hashed containers could not find them.
  EXPECT_EQ(std::hash<PetStats>{}(b), std::hash<PetStats>{}(PetStats::fresh(fromMillis(2))));
}

}  // namespace
}  // namespace moxie::domain
