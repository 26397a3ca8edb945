// Synchronisation's pure rules: sync_meta.json, the document sent, and what is taken from the
// server's answer.
#include <gtest/gtest.h>

#include "domain/sync_doc.h"
#include "local_zone.h"

namespace moxie::domain {
namespace {

using Json = nlohmann::ordered_json;

// The clock handed to planSyncApply, fixed so that what counts as "from the future" does not
// depend on when the tests run. It is 22:13:20 UTC, a time of day the midnight calculation in the
// time zone test has to remove.
constexpr int64_t kNow = 1'700'000'000'000;

// Builds records that differ only in the time and intimacy passed in; the start and the counted
// day are the same constants throughout. A difference in a merge result therefore comes from those
// two arguments.
PetStats statsAt(int64_t updatedAt, double intimacy = 50) {
  PetStats stats;
  stats.intimacy = intimacy;
  stats.companionStartedAt = fromMillis(1000);
  stats.interactionDay = fromMillis(0);
  stats.updatedAt = fromMillis(updatedAt);
  return stats;
}

// Reading stops at the first member that does not fit, keeps what was read before it and leaves
// the rest at their defaults. With version "7" as a string, the two times 5 and 6 survive, version
// stays 0 and the valid lastSyncAt of 8 is not reached.
TEST(SyncMeta, MembersAreReadInOrderUntilTheFirstBadOne) {
  struct Case {
    const char* document;
    SyncMeta meta;
    std::optional<std::string> error;
  };
  // A missing member is not an error: without voiceUpdatedAt and version both are 0. Fractions are
  // cut, so 5.9 reads as 5, and a lastSyncAt of 0 comes back as no time. A wrong schema is
  // reported before any member is taken.
  const Case cases[] = {
      {R"({"schema": 1, "settingsUpdatedAt": 5, "voiceUpdatedAt": 6, "version": 7,
           "lastSyncAt": 8})",
       {5, 6, 7, 8},
       std::nullopt},
      {R"({"schema": 1, "settingsUpdatedAt": 5.9, "lastSyncAt": 0})",
       {5, 0, 0, std::nullopt},
       std::nullopt},
      {R"({"schema": 1, "settingsUpdatedAt": 5, "voiceUpdatedAt": 6, "version": "7",
           "lastSyncAt": 8})",
       {5, 6, 0, std::nullopt},
       "bad version"},
      {R"({"schema": 2, "settingsUpdatedAt": 5})", {}, "bad schema"},
      {R"([1, 2])", {}, "not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const auto read = readSyncMeta(Json::parse(c.document));
    EXPECT_EQ(read.meta, c.meta);
    EXPECT_EQ(read.error, c.error);
  }
  // What is written must read back unchanged, so a member added to one direction has to be added
  // to the other.
  EXPECT_EQ(readSyncMeta(syncMetaToJson({5, 6, 7, 8})).meta, (SyncMeta{5, 6, 7, 8}));
}

// A time of 0 means the block was never changed here, and it is sent as null even when there are
// values for it, as with the voice choice below. Statistics are filtered by id: the underscore in
// "paid_snow" and the capital in "Custom-1" keep those two out.
TEST(SyncDocument, NeverChangedBlocksAreNullAndOnlySyncableStatsGo) {
  StatsMap stats;
  stats.put("builtin-shiba", statsAt(10));
  stats.put("paid_snow", statsAt(10));
  stats.put("Custom-1", statsAt(10));
  const auto blank = syncDocument(0, {}, stats, 0, {{"builtin-shiba", "bright"}});
  EXPECT_TRUE(blank["settings"].is_null());
  EXPECT_TRUE(blank["voice"].is_null());
  EXPECT_EQ(blank["stats"].size(), 1u);
  EXPECT_TRUE(blank["stats"].contains("builtin-shiba"));

  const auto full = syncDocument(11, {"builtin-shiba", {"builtin-ragdoll"}}, {}, 12,
                                 {{"builtin-shiba", "bright"}});
  // Json is the ordered variant, whose objects compare as sequences, so this also fixes the order
  // in which the members are written.
  EXPECT_EQ(full["settings"], Json::parse(R"({"updatedAt": 11, "currentPetId": "builtin-shiba",
                                            "adoptedPetIds": ["builtin-ragdoll"]})"));
  EXPECT_EQ(full["voice"],
            Json::parse(R"({"updatedAt": 12, "choices": {"builtin-shiba": "bright"}})"));
  // Having no current pet is a choice of its own: with a time of 11 the block is sent, and null
  // stands for the pet inside it.
  EXPECT_TRUE(
      syncDocument(11, {std::nullopt, {}}, {}, 0, {})["settings"]["currentPetId"].is_null());
}

// The local times are 100 for settings and 200 for voice. A server block counts when its time, cut
// to whole milliseconds, is at least the local one: 100.5 becomes 100 and ties, 99 loses. The two
// blocks are judged separately.
TEST(SyncApply, TheNewerSideWinsBlockByBlock) {
  const SyncSettings local{"builtin-ragdoll", {"builtin-ragdoll"}};
  const SyncVoices localVoices{{"builtin-ragdoll", "sweet"}};
  struct Case {
    const char* what;
    const char* server;
    // Content and time are separate answers. An empty content with a time set means the block was
    // accepted but says what is already here, so just the time moves on; both empty means the
    // block was ignored.
    std::optional<SyncSettings> settings;
    std::optional<int64_t> settingsUpdatedAt;
    std::optional<SyncVoices> voices;
    std::optional<int64_t> voiceUpdatedAt;
  };
  // Bad entries are treated differently by block. A number among the adopted ids rejects the whole
  // settings block, while the voice choice "x": 3 is dropped and the others stand. A currentPetId
  // of null is valid and means none, but leaving it out rejects the block. An empty array passes
  // for an empty object of choices; a filled one does not.
  const Case cases[] = {
      {"a tie goes to the server",
       R"({"settings": {"updatedAt": 100, "currentPetId": "builtin-shiba",
                        "adoptedPetIds": ["builtin-shiba"]}})",
       SyncSettings{"builtin-shiba", {"builtin-shiba"}}, 100, std::nullopt, std::nullopt},
      {"an older block is ignored",
       R"({"settings": {"updatedAt": 99, "currentPetId": "builtin-shiba", "adoptedPetIds": []},
           "voice": {"updatedAt": 199, "choices": {}}})",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"the same choices only take the time",
       R"({"settings": {"updatedAt": 150, "currentPetId": "builtin-ragdoll",
                        "adoptedPetIds": ["builtin-ragdoll"]},
           "voice": {"updatedAt": 250, "choices": {"builtin-ragdoll": "sweet", "x": 3}}})",
       std::nullopt, 150, std::nullopt, 250},
      {"a number among the adopted ids ignores the block",
       R"({"settings": {"updatedAt": 500, "currentPetId": null, "adoptedPetIds": ["a", 1]}})",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"a missing current pet ignores the block",
       R"({"settings": {"updatedAt": 500, "adoptedPetIds": []}})", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
      {"an id no pet could have ignores the block",
       R"({"settings": {"updatedAt": 500, "currentPetId": "../x", "adoptedPetIds": []}})",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"an empty list of choices clears them", R"({"voice": {"updatedAt": 200.7, "choices": []}})",
       std::nullopt, std::nullopt, SyncVoices{}, 200},
      {"choices that are neither ignore the block",
       R"({"voice": {"updatedAt": 900, "choices": [1]}})", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"no current pet on the server", R"({"settings": {"updatedAt": 100.5, "currentPetId": null,
                                                       "adoptedPetIds": []}})",
       SyncSettings{std::nullopt, {}}, 100, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto plan = planSyncApply(Json::parse(c.server), local, 100, {}, localVoices, 200, kNow);
    EXPECT_EQ(plan.settings, c.settings);
    EXPECT_EQ(plan.settingsUpdatedAt, c.settingsUpdatedAt);
    EXPECT_EQ(plan.voices, c.voices);
    EXPECT_EQ(plan.voiceUpdatedAt, c.voiceUpdatedAt);
  }
}

// The notice that a made-to-order pet is made came back on every new computer: seen notices
// travel in the settings block, where any server keeps them, and never go away again.
TEST(SyncApply, SeenNoticesTravelWithTheSettingsAndOnlyAddUp) {
  // The third member holds the seen notices. The other settings tests leave it empty, which is why
  // their expected documents have no such member.
  const SyncSettings local{"builtin-shiba", {"builtin-shiba"}, {"custom-1-aa"}};
  EXPECT_EQ(syncDocument(11, local, {}, 0, {})["settings"]["seenReadyPetIds"],
            Json::parse(R"(["custom-1-aa"])"));
  EXPECT_FALSE(
      syncDocument(11, {"builtin-shiba", {"builtin-shiba"}}, {}, 0, {})["settings"].contains(
          "seenReadyPetIds"))
      << "documents without notices stay as they were";

  struct Case {
    const char* what;
    const char* seen;  // the server block's member, as JSON
    std::vector<std::string> applied;
  };
  // The expected order is local ids first, then the server's new ones, with "custom-1-aa" kept
  // once although both sides have it. One unreadable entry discards the server's whole list,
  // "custom-2-bb" included, but not the settings around it.
  const Case cases[] = {
      {"the server's are added after the local ones",
       R"(["custom-2-bb", "custom-1-aa"])",
       {"custom-1-aa", "custom-2-bb"}},
      {"none on the server keeps the local ones", "[]", {"custom-1-aa"}},
      {"a member that does not read counts as none", R"(["custom-2-bb", 3])", {"custom-1-aa"}},
      {"nor does one of another type", R"("custom-2-bb")", {"custom-1-aa"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto server = Json::parse(
        std::string(R"({"settings": {"updatedAt": 200, "currentPetId": "builtin-ragdoll",
                                     "adoptedPetIds": ["builtin-ragdoll"], "seenReadyPetIds": )") +
        c.seen + "}}");
    // The server's 200 beats the local 100, so the current pet is replaced; the notices are joined
    // instead of replaced.
    const auto plan = planSyncApply(server, local, 100, {}, {}, 0, kNow);
    ASSERT_TRUE(plan.settings);
    EXPECT_EQ(plan.settings->currentPetId, "builtin-ragdoll") << "the rest of the block counts";
    EXPECT_EQ(plan.settings->seenReadyPetIds, c.applied);
    EXPECT_EQ(plan.settingsUpdatedAt, 200);
  }
  // The block as the server holds it, to tell what the server has not heard of yet.
  const auto plan = planSyncApply(Json::parse(R"({"settings": {"updatedAt": 200,
      "currentPetId": "builtin-shiba", "adoptedPetIds": ["builtin-shiba"]}})"),
                                  local, 100, {}, {}, 0, kNow);
  EXPECT_EQ(plan.settings, std::nullopt) << "the local notices are all the difference";
  // The plan's settings are the merged result, while settingsBlock keeps the server's own version
  // without the local notice. Comparing with the merged one would hide that the server still lacks
  // "custom-1-aa".
  ASSERT_TRUE(plan.settingsBlock);
  // True when the first argument has a notice the second lacks. It has to be false for equal
  // lists, or there would be something to tell the server after each sync.
  EXPECT_TRUE(seesMore(local, *plan.settingsBlock));
  EXPECT_FALSE(seesMore(*plan.settingsBlock, local));
  EXPECT_FALSE(seesMore(local, local));
}

// A new computer signed in to an account whose companion was a downloaded pet took the server's
// time for its own empty choice, and its next sync replaced the account's companion with none:
// a block is this computer's only once its companion is the local one.
TEST(SyncApply, ABlockIsTakenOnlyOnceItsCompanionIsCurrentHere) {
  // An adopted pet without a current one: adoption alone does not make a block count as taken, as
  // the check of bunny against this shows.
  const SyncSettings nothing{std::nullopt, {"paid-bunny"}};
  const SyncSettings shiba{"builtin-shiba", {"builtin-shiba", "paid-bunny"}};
  const SyncSettings bunny{"paid-bunny", {"paid-bunny"}};
  EXPECT_TRUE(settingsTaken(bunny, bunny));
  EXPECT_TRUE(settingsTaken(nothing, shiba)) << "a block without a companion keeps the local one";
  EXPECT_FALSE(settingsTaken(bunny, nothing)) << "not installed here yet";
  EXPECT_FALSE(settingsTaken(bunny, shiba));
}

// A pet is listed in the plan only if merging the server's record changes the local one.
// "newer-here" is older on the server and adds nothing, and "same" is identical, so neither
// appears. At equal times the higher intimacy wins, 70 over 60.
TEST(SyncApply, StatisticsAreMergedPetByPetAndTakenWhenThatChangesThem) {
  StatsMap local;
  local.put("newer-here", statsAt(500));
  local.put("same", statsAt(300, 60));
  local.put("tie-differs", statsAt(300, 60));
  local.put("fed-there", statsAt(100));
  // The entries from "unreadable" on must each be skipped without spoiling the others: wrong
  // types, a time two days past kNow, a time before 1970, and an id with capitals and an
  // underscore.
  Json server = Json::object();
  server["stats"] = {{"newer-here", statsAt(400).toJson()},
                     {"same", statsAt(300, 60).toJson()},
                     {"tie-differs", statsAt(300, 70).toJson()},
                     {"fed-there", statsAt(200, 80).toJson()},
                     {"server-only", statsAt(50).toJson()},
                     {"unreadable", {{"intimacy", "much"}}},
                     {"not-an-object", 5},
                     {"from-the-future", statsAt(kNow + 2 * 86'400'000, 99).toJson()},
                     {"before-1970", statsAt(-5, 99).toJson()},
                     {"Not_Sent", statsAt(50).toJson()}};
  const auto plan = planSyncApply(server, {}, 0, local, {}, 0, kNow);
  std::vector<std::string> taken;
  for (const auto& [id, stats] : plan.stats) taken.push_back(id);
  // The order is that of the server's document, not alphabetical.
  EXPECT_EQ(taken, (std::vector<std::string>{"tie-differs", "fed-there", "server-only"}))
      << "older server statistics with nothing new change nothing";
  EXPECT_EQ(plan.stats.find("fed-there")->intimacy, 80);
  EXPECT_EQ(plan.stats.find("tie-differs")->intimacy, 70);
  // An empty array in place of the object is read as no statistics.
  EXPECT_TRUE(
      planSyncApply(Json::parse(R"({"stats": []})"), {}, 0, local, {}, 0, kNow).stats.empty());
}

// A server in another time zone than the app that counted the day: the merge keeps the day as
// it was counted, it does not roll it by the zone it runs in.
TEST(StatsMerge, TheDayIsNotRolledInTheMergersTimeZone) {
  testing::LocalZone utc("UTC0");
  const int64_t hour = 3'600'000;
  // Cutting kNow to its UTC midnight and adding 16 hours gives midnight in Shanghai, which is
  // UTC+8. Nine hours later it is 09:00 on the same day there, but UTC has passed its own midnight
  // in between, so rolling the day in UTC would reset the count of 5.
  const int64_t shanghaiMidnight = kNow - kNow % (24 * hour) + 16 * hour;  // 16:00 UTC
  PetStats older = statsAt(shanghaiMidnight + hour);
  older.interactionDay = fromMillis(shanghaiMidnight);
  older.todayInteractions = 5;
  PetStats newer = older;
  newer.updatedAt = fromMillis(shanghaiMidnight + 9 * hour);  // 01:00 UTC, the next UTC day
  // Both argument orders are tried, since either machine may be the one that merges.
  for (const auto& merged : {mergeStats(older, newer), mergeStats(newer, older)}) {
    EXPECT_EQ(merged.interactionDay, fromMillis(shanghaiMidnight));
    EXPECT_EQ(merged.todayInteractions, 5);
  }
}

// Times from outside may be anything: ageing stays within 30 days and never overflows.
TEST(StatsMerge, ExtremeTimesAreSafe) {
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
  constexpr int64_t highest = std::numeric_limits<int64_t>::max();
  // The second time is the later one in each pair. From lowest to highest the distance does not
  // fit in int64_t, so subtracting before limiting would overflow. The older record has the higher
  // intimacy, 60 against 50, and it must survive while the time comes from the newer.
  for (const auto& [a, b] : std::vector<std::pair<int64_t, int64_t>>{
           {lowest, lowest + 1}, {lowest, highest}, {0, highest}, {highest - 1, highest}}) {
    const auto merged = mergeStats(statsAt(a, 60), statsAt(b, 50));
    EXPECT_EQ(merged.intimacy, 60);
    EXPECT_EQ(merged.updatedAt, fromMillis(b));
  }
}

// The same pet current on two machines: one machine's feeding must survive the other one's
// record merely ageing afterwards, whichever side merges.
TEST(StatsMerge, InteractionsOnEitherSideSurviveAgeing) {
  const auto day = fromMillis(1'700'000'000'000);
  PetStats start = PetStats::fresh(day);
  start.satiety = 40;
  const auto later = [&](int minutes) { return day + std::chrono::minutes(minutes); };
  // Both records descend from the same start. The one with the meal is a minute older than the one
  // that merely aged, so taking the newer record whole would lose the meal.
  const PetStats fed = recordInteraction(start, later(10), true, true);  // machine B
  const PetStats aged = advanceStats(start, later(11), true);            // machine A, a tick later
  for (const auto& merged : {mergeStats(fed, aged), mergeStats(aged, fed)}) {
    EXPECT_EQ(merged.intimacy, fed.intimacy);
    EXPECT_EQ(merged.todayInteractions, 1);
    // Satiety began at 40, so a value above 60 can only come from the meal.
    EXPECT_GT(merged.satiety, 60) << "the meal is kept, aged by one minute";
    EXPECT_EQ(merged.updatedAt, later(11));
  }
  // Ageing alone merges to the newer record unchanged.
  EXPECT_EQ(mergeStats(start, aged), aged);
  // Merging a record with itself changes nothing, so receiving the same statistics twice does no
  // harm.
  EXPECT_EQ(mergeStats(aged, aged), aged);
  // A later day's count wins over a bigger count of an earlier day.
  PetStats yesterday = start;
  yesterday.todayInteractions = 9;
  // Thirty hours is more than any calendar day, so this falls on a later day in whatever zone the
  // test runs. The result is 2, neither the larger 9 nor the sum 11.
  PetStats today = advanceStats(start, day + std::chrono::hours(30), true);
  today.todayInteractions = 2;
  EXPECT_EQ(mergeStats(yesterday, today).todayInteractions, 2);
  EXPECT_EQ(mergeStats(today, yesterday).todayInteractions, 2);
}

}  // namespace
}  // namespace moxie::domain
