// needs.json, stats.json and the keeper of every pet's statistics, on real files with a clock set
// by hand in a fixed time zone.
#include <gtest/gtest.h>

#include "local_zone.h"
#include "log_capture.h"
#include "manual_time.h"
#include "services/needs_store.h"
#include "services/stats_keeper.h"
#include "services/stats_store.h"
#include "temp_folder.h"

namespace moxie::domain {
// Failures show the record as its file form.
void PrintTo(const PetStats& stats, std::ostream* out) {
  *out << stats.toJson().dump();
}
}  // namespace moxie::domain

namespace moxie::services {
namespace {

using domain::fromMillis;
using domain::PetStats;
using domain::StatsMap;
using domain::TimePoint;
using domain::toMillis;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using testing::localTime;
using testing::LocalZone;
using testing::LogCapture;
using testing::ManualTime;
using testing::readText;
using testing::TempFolder;
using testing::writeText;

// Sorted because directory_iterator gives no fixed order. A missing folder throws, so a caller
// expecting files fails instead of seeing an empty list.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Expected documents are built with the record's own toJson, so the tests that use this check how
// records are wrapped and ordered, not the fields inside them.
std::string recordText(const PetStats& stats) {
  return stats.toJson().dump();
}

// Makes `file` unreadable the way an I/O error would (open fails with ELOOP, even for root) until
// `restore` is called.
class UnreadableFile {
 public:
  // `file` becomes a link to "target", and "target" a link to itself, so opening it loops until
  // the system gives up. The real text waits in target.saved. Relative link targets resolve from
  // the link's own folder. `file` must not exist yet, or create_symlink throws.
  explicit UnreadableFile(const fs::path& file, const std::string& text) : m_file(file) {
    const fs::path folder = file.parent_path();
    writeText(folder / "target.saved", text);
    fs::create_symlink("target", file);
    fs::create_symlink("target", folder / "target");
  }
  // The looping link is replaced by the saved text. `file` itself stays a link, now leading to a
  // readable document.
  void restore() {
    const fs::path folder = m_file.parent_path();
    fs::remove(folder / "target");
    fs::rename(folder / "target.saved", folder / "target");
  }

 private:
  fs::path m_file;
};

// --- needs.json

TEST(NeedsStore, ReadsTheLastFeedingOrNone) {
  // Only a JSON integer that fits int64_t counts: -1 is accepted, but 1.5e12 is a floating-point
  // number and 18446744073709551615 is 2^64 - 1, too large. Wrong types and shapes read as no
  // feeding without a log line; only text that does not parse is logged.
  const struct {
    const char* text;  // nullptr: no file
    std::optional<int64_t> lastServed;
    bool logged;
  } cases[] = {
      {nullptr, std::nullopt, false},
      {R"({"lastServedAt":1715673600123})", 1'715'673'600'123, false},
      {R"({"lastServedAt":-1,"other":true})", -1, false},
      {R"({"lastServedAt":1.5e12})", std::nullopt, false},
      {R"({"lastServedAt":"1715673600123"})", std::nullopt, false},
      {R"({"lastServedAt":18446744073709551615})", std::nullopt, false},
      {R"({})", std::nullopt, false},
      {R"([1715673600123])", std::nullopt, false},
      {R"({"lastServedAt":)", std::nullopt, true},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    if (c.text) writeText(dir / "needs.json", c.text);
    LogCapture logs;
    const auto lastServed = NeedsStore(dir.path()).lastServed();
    EXPECT_EQ(lastServed, c.lastServed ? std::optional(fromMillis(*c.lastServed)) : std::nullopt)
        << (c.text ? c.text : "no file");
    const auto lines = logs.on("moxie.needs");
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << (c.text ? c.text : "no file");
    if (c.logged) EXPECT_TRUE(lines[0].starts_with("needs.json unreadable: ")) << lines[0];
    if (c.text) EXPECT_EQ(readText(dir / "needs.json"), c.text);  // never touched by reading
  }
}

TEST(NeedsStore, ServedWritesTheDocumentAtomically) {
  TempFolder dir;
  NeedsStore store(dir / "app");
  // The "app" folder does not exist yet, so the store has to create it before writing.
  store.served(fromMillis(1'715'673'600'123));
  EXPECT_EQ(readText(dir / "app" / "needs.json"), R"({"lastServedAt":1715673600123})");
  store.served(fromMillis(1'715'680'000'000));
  EXPECT_EQ(store.lastServed(), fromMillis(1'715'680'000'000));
  // A temporary file left behind by either write would show up in this list.
  EXPECT_EQ(namesIn(dir / "app"), std::vector<std::string>{"needs.json"});
}

TEST(NeedsStore, AFailedWriteIsLoggedNotThrown) {
  TempFolder dir;
  // A regular file stands where a parent folder is needed, so creating "file/app" fails for every
  // user, root included.
  writeText(dir / "file", "");
  LogCapture logs;
  NeedsStore(dir / "file" / "app").served(fromMillis(1));
  const auto lines = logs.on("moxie.needs");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("saving needs.json failed: cannot create ")) << lines[0];
}

// --- stats.json

TEST(StatsStore, SavesEveryPetInOrderAndReadsItBack) {
  TempFolder dir;
  StatsStore store(dir / "app");
  EXPECT_TRUE(store.load().empty());
  EXPECT_FALSE(fs::exists(dir / "app"));  // nothing is created by reading
  StatsMap all;
  PetStats b = PetStats::fresh(fromMillis(1'715'673'600'999));
  b.health = 46.4;
  // "z-pet" goes in before "b-pet", so the expected text below shows that pets are written in
  // insertion order, not sorted by name.
  all.put("z-pet", PetStats::fresh(fromMillis(1'715'000'000'000)));
  all.put("b-pet", b);
  store.save(all);
  EXPECT_EQ(readText(store.file()), R"({"schema":1,"pets":{"z-pet":)" +
                                        recordText(*all.find("z-pet")) + R"(,"b-pet":)" +
                                        recordText(b) + "}}");
  // The number must be written in its short form, not as a long binary approximation of 46.4.
  EXPECT_NE(readText(store.file()).find(R"("health":46.4)"), std::string::npos);
  EXPECT_EQ(store.load(), all);
  EXPECT_EQ(namesIn(dir / "app"), std::vector<std::string>{"stats.json"});
}

TEST(StatsStore, AnUnusableDocumentIsQuarantined) {
  // The schema must be the integer 1, so 1.0 is refused like 2, and "pets" must be present and an
  // object. The last text is cut short and fails in the parser, whose message is not pinned word
  // for word.
  const struct {
    const char* text;
    const char* error;  // nullptr: the decoder's own message
  } cases[] = {
      {R"({"schema":2,"pets":{}})", "bad schema"},   {R"({"schema":1.0,"pets":{}})", "bad schema"},
      {R"({"schema":1,"pets":[]})", "bad schema"},   {R"({"schema":1})", "bad schema"},
      {R"([{"schema":1,"pets":{}}])", "bad schema"}, {R"({"schema":1,"pets":{)", nullptr},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    writeText(dir / "stats.json", c.text);
    // An older quarantined file is already in place; the newly rejected document must take its
    // place rather than make the move fail.
    writeText(dir / "stats.json.bad", "older");
    LogCapture logs;
    StatsStore store(dir.path());
    EXPECT_TRUE(store.load().empty()) << c.text;
    EXPECT_FALSE(fs::exists(dir / "stats.json")) << c.text;
    EXPECT_EQ(readText(dir / "stats.json.bad"), c.text);
    const auto lines = logs.on("moxie.stats");
    ASSERT_EQ(lines.size(), 1u) << c.text;
    if (c.error)
      EXPECT_EQ(lines[0],
                std::string("stats.json unreadable (") + c.error + "); quarantined as .bad");
    else
      EXPECT_NE(lines[0].find("parse error"), std::string::npos) << lines[0];
  }
}

// A malformed record once vanished for good with the next save; it is kept beside the document.
TEST(StatsStore, APetThatDoesNotReadIsDroppedAndKeptAside) {
  TempFolder dir;
  const PetStats good = PetStats::fresh(fromMillis(1'715'673'600'000));
  // Good records stand on both sides of the bad ones, so the test shows that reading goes on after
  // a bad record and that "a" and "d" survive.
  const std::string text = R"({"schema":1,"pets":{"a":)" + recordText(good) +
                           R"(,"b":{"intimacy":"x"},"c":5,"d":)" + recordText(good) + "}}";
  writeText(dir / "stats.json", text);
  LogCapture logs;
  StatsStore store(dir.path());
  const StatsMap loaded = store.load();
  EXPECT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.begin()->first, "a");
  EXPECT_EQ(*loaded.find("d"), good);
  EXPECT_EQ(logs.on("moxie.stats"),
            (std::vector<std::string>{R"(stats for b dropped (stats "intimacy" is not a number))",
                                      "stats for c dropped (stats is not an object)"}));
  EXPECT_EQ(readText(dir / "stats.json"), text);  // reading changes nothing

  // Cleared so that the lines checked next come from saving alone, not from the two drops reported
  // by load.
  logs.clear();
  store.save(loaded);
  // Compared as parsed JSON, so the copy must hold the same data, including b and c, whatever its
  // spacing.
  EXPECT_EQ(Json::parse(readText(dir / "stats.json.bad")), Json::parse(text));
  EXPECT_EQ(StatsStore(dir.path()).load(), loaded);
  EXPECT_EQ(logs.on("moxie.stats"),
            std::vector<std::string>{
                "stats.json kept as stats.json.bad before leaving out dropped records"});
  store.save(loaded);  // once is enough
  EXPECT_EQ(logs.on("moxie.stats").size(), 1u);
}

TEST(StatsStore, AnIoErrorLeavesTheDocumentAlone) {
  TempFolder dir;
  UnreadableFile unreadable(dir / "stats.json", R"({"schema":1,"pets":{}})");
  LogCapture logs;
  StatsStore store(dir.path());
  EXPECT_TRUE(store.load().empty());
  EXPECT_TRUE(store.unread());
  EXPECT_EQ(logs.on("moxie.stats"),
            std::vector<std::string>{"stats.json unreadable (cannot open " +
                                     (dir / "stats.json").string() +
                                     ": Too many levels of symbolic links); left as it is"});
  // load came back empty because nothing could be read, not because there are no pets. Saving now
  // would replace real records with that empty map, so save refuses while unread() is true.
  EXPECT_THROW(store.save(StatsMap()), std::runtime_error);
  // is_symlink looks at the link itself, so this shows that the path was neither replaced by a new
  // file nor moved to quarantine.
  EXPECT_TRUE(fs::is_symlink(dir / "stats.json"));
  EXPECT_FALSE(fs::exists(dir / "stats.json.bad"));
  unreadable.restore();
  // A load that succeeds clears the unread state; the document is simply an empty one this time.
  EXPECT_TRUE(store.load().empty());
  EXPECT_FALSE(store.unread());
}

// --- the keeper

// A stats store on real files that counts its writes and fails them on request.
class CountingStore : public StatsStore {
 public:
  using StatsStore::StatsStore;
  // The failure comes before the real save, so the disk keeps what it had. The count rises only
  // after the real save returns, which makes `writes` the number of successful saves.
  void save(const StatsMap& all) override {
    if (failing) throw std::runtime_error("disk full");
    StatsStore::save(all);
    ++writes;
  }
  int writes = 0;
  bool failing = false;
};

class StatsKeeperTest : public ::testing::Test {
 protected:
  // The clock starts at 23:45 local time on 14 May 2024.
  StatsKeeperTest() : time(toMillis(localTime(2024, 5, 14, 23, 45))) {}

  // The keeper is made on request, so a test can first put records on disk or make the store fail.
  // `saved` counts the keeper's on-saved callback and `notified` its subscribed listener, two
  // separate signals.
  StatsKeeper& makeKeeper() {
    keeper.emplace(
        store, [this] { ++saved; }, time);
    keeper->subscribe([this] { ++notified; });
    return *keeper;
  }
  TimePoint now() const { return fromMillis(time.nowMs()); }
  // Reads through a new StatsStore, so the result depends on the file alone and not on what
  // `store` remembers from earlier loads.
  StatsMap onDisk() const { return StatsStore(dir.path()).load(); }

  // Must stay declared before `time`: members are built in this order, and the constructor works
  // out the starting time with localTime, which needs the zone already set.
  LocalZone zone;
  TempFolder dir;
  ManualTime time;
  CountingStore store{dir.path()};
  std::optional<StatsKeeper> keeper;
  int saved = 0;
  int notified = 0;
};

TEST_F(StatsKeeperTest, APetSeenForTheFirstTimeStartsNowAndIsSaved) {
  auto& keeper = makeKeeper();
  EXPECT_EQ(keeper.current(), std::nullopt);
  keeper.select("cat", true);
  EXPECT_EQ(keeper.currentPetId(), "cat");
  EXPECT_EQ(keeper.current(), PetStats::fresh(now()));
  EXPECT_EQ(onDisk(), keeper.all());
  EXPECT_EQ(store.writes, 1);
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(notified, 1);
  // No pet: nothing to save, listeners still told.
  keeper.select(std::nullopt, true);
  EXPECT_EQ(keeper.current(), std::nullopt);
  EXPECT_EQ(store.writes, 1);
  EXPECT_EQ(notified, 2);
  // Without a current pet, an interaction and a tick neither write nor notify.
  keeper.interact("feed");
  keeper.tick();
  EXPECT_EQ(store.writes, 1);
  EXPECT_EQ(notified, 2);
}

TEST_F(StatsKeeperTest, SelectingAgainSimulatesTheTimeAwayUpToThirtyDays) {
  StatsMap stored;
  // At the rate seen in the tick test, 0.5 per 7.2 minutes, a satiety of 50 would be gone in 12
  // hours, so 45 days away leave both satiety and health at 0.
  PetStats old = PetStats::fresh(now() - days(45));
  stored.put("dog", old);
  stored.put("girl", old);
  store.save(stored);
  auto& keeper = makeKeeper();
  keeper.select("dog", true);
  EXPECT_EQ(keeper.current()->satiety, 0);
  EXPECT_EQ(keeper.current()->health, 0);
  EXPECT_EQ(keeper.current()->companionStartedAt, old.companionStartedAt);
  keeper.select("girl", false);
  EXPECT_EQ(keeper.current()->satiety, 50);  // a person's satiety never changes
  EXPECT_EQ(keeper.current()->health, 100);
  EXPECT_EQ(*keeper.all().find("dog"), *onDisk().find("dog"));  // unchanged while not current
  EXPECT_EQ(onDisk(), keeper.all());
}

TEST_F(StatsKeeperTest, InteractionsAreSavedAtOnce) {
  auto& keeper = makeKeeper();
  keeper.select("cat", true);
  // The clock stands still, so only the interactions count. Feeding adds 30 satiety up to 100: 50
  // becomes 80, then 100, and stays there. Each step adds 1 to intimacy, so even the last feeding
  // changes the record and is written.
  const struct {
    const char* kind;
    double satiety;
    double intimacy;
  } steps[] = {{"feed", 80, 51}, {"play", 80, 52}, {"feed", 100, 53}, {"feed", 100, 54}};
  // Starts at 1 for the save made by select.
  int expectedWrites = 1;
  for (const auto& step : steps) {
    keeper.interact(step.kind);
    EXPECT_EQ(keeper.current()->satiety, step.satiety) << step.kind;
    EXPECT_EQ(keeper.current()->intimacy, step.intimacy) << step.kind;
    EXPECT_EQ(store.writes, ++expectedWrites) << step.kind;
  }
  EXPECT_EQ(keeper.current()->todayInteractions, 4);
  EXPECT_EQ(saved, expectedWrites);
  EXPECT_EQ(onDisk(), keeper.all());
}

// The tick once wrote stats.json every minute; it writes when a rounded value or a day counter
// moves: satiety 50 drops below 49.5 after 7.2 minutes and below 48.5 after 21.6, and local
// midnight comes at minute 15. Health stays at 100 (satiety between 20 and 50).
TEST_F(StatsKeeperTest, TheTickWritesOnlyWhenSomethingVisibleChanged) {
  auto& keeper = makeKeeper();
  keeper.select("cat", true);
  std::vector<int> writtenAt;
  for (int minute = 1; minute <= 30; ++minute) {
    time.advance(minutes(1));
    const int before = store.writes;
    keeper.tick();
    if (store.writes != before) writtenAt.push_back(minute);
    EXPECT_EQ(keeper.current()->updatedAt, now()) << minute;  // memory always advances
  }
  // Ticks fall on whole minutes, so the crossing at 7.2 is noticed at minute 8 and the one at 21.6
  // at minute 22.
  EXPECT_EQ(writtenAt, (std::vector<int>{8, 15, 22}));
  // One save comes from select and three from the ticks. Listeners hear of all 30 ticks as well as
  // the select, whether or not anything was written.
  EXPECT_EQ(saved, 4);
  EXPECT_EQ(notified, 31);
  EXPECT_EQ(keeper.current()->interactionDay, localTime(2024, 5, 15));
  EXPECT_EQ(keeper.current()->health, 100);
  // The file keeps the time of the last write, 23:45 plus 22 minutes, while memory has moved on to
  // 00:15.
  EXPECT_EQ(onDisk().find("cat")->updatedAt, localTime(2024, 5, 15, 0, 7));
}

TEST_F(StatsKeeperTest, AClockSetBackChangesNothingButTheTime) {
  auto& keeper = makeKeeper();
  keeper.select("cat", true);
  keeper.interact("play");
  const PetStats before = *keeper.current();
  // 23:45 goes back to 22:45 on the same local day, so the day counters have no reason to move.
  // The two writes counted below are those of select and the interaction.
  time.advance(-minutes(60));
  keeper.tick();
  PetStats expected = before;
  expected.updatedAt = now();
  EXPECT_EQ(*keeper.current(), expected);
  EXPECT_EQ(store.writes, 2);
}

// A failed save once left the on-saved callback running and the change never reached the disk
// until the next visible change; the keeper now says nothing and retries at the next tick.
TEST_F(StatsKeeperTest, OnlyASuccessfulSaveIsReportedAndAFailedOneIsRetried) {
  auto& keeper = makeKeeper();
  // Set before the first select, so not even the fresh record reaches the disk and no file exists
  // until the retry.
  store.failing = true;
  LogCapture logs;
  keeper.select("cat", true);
  keeper.interact("feed");
  EXPECT_EQ(saved, 0);
  EXPECT_EQ(keeper.current()->satiety, 80);  // memory keeps the new values
  EXPECT_EQ(logs.on("moxie.stats"), (std::vector<std::string>{"stats save failed: disk full",
                                                              "stats save failed: disk full"}));
  EXPECT_FALSE(fs::exists(store.file()));
  store.failing = false;
  keeper.tick();  // nothing visible changed, but the disk is behind
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(onDisk(), keeper.all());
  // The retry has caught the disk up, so a further tick with no visible change must not save
  // again.
  keeper.tick();
  EXPECT_EQ(saved, 1);
}

TEST_F(StatsKeeperTest, SyncedRecordsReplaceAndTheCurrentOneIsAdvanced) {
  auto& keeper = makeKeeper();
  keeper.select("cat", true);
  // An empty set of synced records is a no-op: no write and no notice.
  keeper.applySynced(StatsMap());
  EXPECT_EQ(store.writes, 1);
  EXPECT_EQ(notified, 1);

  StatsMap synced;
  // Two hours old, so advancing it to now makes a difference. The current cat must be advanced,
  // while the dog must stay exactly as received.
  PetStats remote = PetStats::fresh(now() - hours(2));
  remote.intimacy = 90;
  remote.satiety = 100;
  synced.put("cat", remote);
  synced.put("dog", remote);
  keeper.applySynced(synced);
  EXPECT_EQ(*keeper.all().find("dog"), remote);
  EXPECT_EQ(keeper.current(), domain::advanceStats(remote, now(), true));
  EXPECT_EQ(keeper.current()->intimacy, 90);
  // Both records go out in a single save and a single notice, on top of those from select.
  EXPECT_EQ(store.writes, 2);
  EXPECT_EQ(saved, 2);
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(onDisk(), keeper.all());
}

// While stats.json cannot be read the keeper works in memory and replaces nothing; once it reads
// again, its records come back: a stored pet wins over the fresh record made meanwhile.
TEST_F(StatsKeeperTest, AnUnreadableDocumentIsNeverOverwrittenAndItsRecordsReturn) {
  StatsMap stored;
  // Age and intimacy both differ from a fresh record, so the checks below can tell which of the
  // two the keeper holds.
  PetStats cat = PetStats::fresh(now() - days(3));
  cat.intimacy = 77;
  stored.put("cat", cat);
  stored.put("dog", cat);
  // Encoded to text without saving, because the path must still be free for the link that
  // UnreadableFile creates there.
  const std::string text = StatsStore::encode(stored).dump();
  UnreadableFile unreadable(store.file(), text);
  LogCapture logs;
  auto& keeper = makeKeeper();
  keeper.select("cat", true);
  // 50 is a fresh record's value: the stored 77 is out of reach, so the keeper has started a new
  // record in memory.
  EXPECT_EQ(keeper.current()->intimacy, 50);
  EXPECT_EQ(saved, 0);
  EXPECT_TRUE(fs::is_symlink(store.file()));
  EXPECT_EQ(logs.on("moxie.stats").back(),
            "stats save failed: stats.json could not be read; not replacing it");

  unreadable.restore();
  time.advance(minutes(1));
  // The tick reads the document again before it saves. Writing the fresh cat first would have lost
  // the stored 77 and the dog.
  keeper.tick();
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(keeper.current()->intimacy, 77);
  EXPECT_EQ(keeper.current()->companionStartedAt, cat.companionStartedAt);
  // The dog comes back exactly as stored, although it is three days old, since only the current
  // pet is advanced.
  EXPECT_EQ(*keeper.all().find("dog"), cat);
  EXPECT_EQ(onDisk(), keeper.all());
}

}  // namespace
}  // namespace moxie::services
