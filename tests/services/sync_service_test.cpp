// Synchronisation over a scripted server with the local state faked and time moved by hand: the
// document sent, the answer applied, failures, spacing, sign-out and sync_meta.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "http_peer.h"
#include "log_capture.h"
#include "manual_time.h"
#include "run.h"
#include "scripted_api.h"
#include "services/account.h"
#include "services/http_transport.h"
#include "services/json_document.h"
#include "services/sync_service.h"
#include "temp_folder.h"

namespace moxie::services {
namespace {

namespace fs = std::filesystem;
using domain::SyncSettings;
using testing::ok;
using testing::ScriptedApi;
using testing::start;

constexpr char kSync[] = "PUT /api/moxie/sync";

// The pet window's side: plain values, and a hook to act as a local change would while applying.
class FakeLocal final : public SyncLocal {
 public:
  SyncSettings current{"builtin-ragdoll", {"builtin-ragdoll"}};
  domain::StatsMap records;
  domain::SyncVoices choices;
  std::function<void()> whileApplying;
  int settingsApplied = 0;
  // Pets not on this computer: as the controller does, such a companion is not taken.
  std::set<std::string> notHere;

  SyncSettings settings() const override { return current; }
  QCoro::Task<> applySettings(SyncSettings settings) override {
    if (settings.currentPetId && notHere.contains(*settings.currentPetId))
      settings.currentPetId = current.currentPetId;
    current = std::move(settings);
    ++settingsApplied;
    if (whileApplying) whileApplying();
    co_return;
  }
  domain::StatsMap stats() const override { return records; }
  void applyStats(const domain::StatsMap& stats) override {
    for (const auto& [id, record] : stats) records.put(id, record);
  }
  domain::SyncVoices voices() const override { return choices; }
  void applyVoices(domain::SyncVoices voices) override { choices = std::move(voices); }
};

// The scripted server, answering only once the test opens the gate.
struct HeldTransport final : HttpTransport {
  ScriptedApi& inner;
  platform::Promise<void>& gate;
  HeldTransport(ScriptedApi& inner, platform::Promise<void>& gate) : inner(inner), gate(gate) {}
  QCoro::Task<HttpReply> send(std::string method, std::string uri, std::optional<std::string> body,
                              std::map<std::string, std::string> headers) override {
    co_await gate.future();
    co_return co_await inner.send(method, uri, body, headers);
  }
};

struct Rig {
  testing::TempFolder dir;
  testing::ManualTime time{1'000'000};
  platform::Scope scope{time};
  ScriptedApi network;
  ApiClient api{network, "http://host", [] { return std::optional<std::string>("t"); }};
  FakeLocal local;
  bool signedIn = true;
  int64_t serverVersion = 1;
  ApiJson serverDoc = ApiJson::object();
  std::optional<SyncService> holder;

  Rig() {
    network.routes[kSync] = [this](const ApiJson&) -> std::optional<ApiJson> {
      return ok({{"version", ++serverVersion}, {"data", serverDoc}});
    };
  }
  ~Rig() { scope.close(); }
  SyncService& service() {
    if (!holder)
      holder.emplace(SyncService::Deps{.appData = dir.path(),
                                       .api = api,
                                       .local = local,
                                       .settingsFile = dir / "settings.json",
                                       .voiceFile = dir / "voice.json",
                                       .signedIn = [this] { return signedIn; },
                                       .scope = scope,
                                       .clock = time});
    return *holder;
  }
  ApiResult sync() {
    auto result = start(scope, service().syncNow());
    time.runPending();
    return result.result();
  }
  void tick() {
    start(scope, service().maybeSync());
    time.runPending();
  }
  std::optional<Json> meta() { return readJsonDocument(dir / "sync_meta.json"); }
};

TEST(SyncService, SendsTheLocalStateAndAppliesTheAnswer) {
  Rig rig;
  rig.serverDoc = ApiJson::parse(R"({
    "settings": {"updatedAt": 2000000, "currentPetId": "builtin-shiba",
                 "adoptedPetIds": ["builtin-ragdoll", "builtin-shiba"]},
    "voice": {"updatedAt": 2000000, "choices": {"builtin-shiba": "bright"}}})");
  rig.service().settingsChanged();
  const auto result = rig.sync();
  ASSERT_TRUE(std::holds_alternative<ApiOk>(result));
  const auto& sent = rig.network.bodies.back();
  EXPECT_EQ(sent["base_version"], 0);
  EXPECT_EQ(sent["data"]["settings"]["currentPetId"], "builtin-ragdoll");
  EXPECT_EQ(sent["data"]["settings"]["updatedAt"], 1'000'000);
  EXPECT_EQ(rig.local.current,
            (SyncSettings{"builtin-shiba", {"builtin-ragdoll", "builtin-shiba"}}));
  EXPECT_EQ(rig.local.choices, (domain::SyncVoices{{"builtin-shiba", "bright"}}));
  EXPECT_EQ(rig.service().lastSyncAt(), 1'000'000);
  EXPECT_FALSE(rig.service().dirty());
  EXPECT_EQ(rig.meta(), ApiJson::parse(R"({"schema": 1, "settingsUpdatedAt": 2000000,
      "voiceUpdatedAt": 2000000, "version": 2, "lastSyncAt": 1000000})"));

  // The next sync goes from the version received.
  rig.sync();
  EXPECT_EQ(rig.network.bodies.back()["base_version"], 2);
  // After signing out, the next account gets everything as a new document.
  rig.service().signedOut();
  EXPECT_EQ(rig.service().lastSyncAt(), std::nullopt);
  rig.sync();
  EXPECT_EQ(rig.network.bodies.back()["base_version"], 0);
}

TEST(SyncService, OwnChangesWhileApplyingAreNotEditsButOthersDuringASyncAre) {
  Rig rig;
  rig.serverDoc = ApiJson::parse(R"({"settings": {"updatedAt": 5000000, "currentPetId": "x",
                                                  "adoptedPetIds": ["x"]}})");
  rig.local.whileApplying = [&] { rig.service().settingsChanged(); };
  rig.sync();
  EXPECT_EQ(rig.local.settingsApplied, 1);
  EXPECT_FALSE(rig.service().dirty());
  EXPECT_EQ(rig.service().meta().settingsUpdatedAt, 5'000'000);

  // A change while the request is on its way is still to send afterwards.
  platform::Promise<void> held(rig.scope);
  HeldTransport slow(rig.network, held);
  ApiClient slowApi(slow, "http://host", [] { return std::optional<std::string>("t"); });
  SyncService service({.appData = rig.dir.path(),
                       .api = slowApi,
                       .local = rig.local,
                       .settingsFile = {},
                       .voiceFile = {},
                       .signedIn = [] { return true; },
                       .scope = rig.scope,
                       .clock = rig.time});
  rig.local.whileApplying = {};
  auto first = start(rig.scope, service.syncNow());
  auto joined = start(rig.scope, service.syncNow());
  rig.time.runPending();
  EXPECT_TRUE(service.syncing());
  service.statsChanged();
  held.resolve();
  rig.time.runPending();
  EXPECT_EQ(rig.network.count(kSync), 2u) << "the second request joined the first";
  EXPECT_TRUE(first.isSettled() && joined.isSettled());
  EXPECT_FALSE(service.syncing());
  EXPECT_TRUE(service.dirty());
}

// A new computer signed in to an account whose companion it did not have yet kept its own empty
// choice under the server's time, and its next sync put "no pet" over the account's companion.
// The server's choice now waits for its pet and is taken, with its time, once the pet is in;
// a choice made here meanwhile is newer and wins.
TEST(SyncService, TheAccountsCompanionWaitsForItsPetAndIsTakenOnceItIsIn) {
  Rig rig;
  rig.local.current = {std::nullopt, {}};
  rig.local.notHere = {"paid-bunny"};
  rig.serverDoc = ApiJson::parse(R"({"settings": {"updatedAt": 500000,
      "currentPetId": "paid-bunny", "adoptedPetIds": ["builtin-shiba", "paid-bunny"],
      "seenReadyPetIds": ["custom-1-aa"]}})");
  testing::LogCapture log;
  rig.sync();
  EXPECT_EQ(rig.local.current,
            (SyncSettings{std::nullopt, {"builtin-shiba", "paid-bunny"}, {"custom-1-aa"}}));
  EXPECT_EQ(rig.service().meta().settingsUpdatedAt, 0);
  EXPECT_EQ(rig.service().wantedCurrentPetId(), "paid-bunny");
  EXPECT_FALSE(rig.service().dirty());

  // The next sync leaves the account's choice alone; still missing, nothing changes.
  rig.sync();
  EXPECT_TRUE(rig.network.bodies.back()["data"]["settings"].is_null());
  start(rig.scope, rig.service().settle());
  rig.time.runPending();
  EXPECT_EQ(rig.local.current.currentPetId, std::nullopt);
  EXPECT_EQ(rig.service().wantedCurrentPetId(), "paid-bunny");
  EXPECT_EQ(log.on("moxie.sync"),
            std::vector<std::string>{
                "the account's pet paid-bunny is not shown here yet; its choice waits for it"});

  // Installed: taken up with the server's time, not as an edit made here.
  rig.local.notHere.clear();
  start(rig.scope, rig.service().settle());
  rig.time.runPending();
  EXPECT_EQ(rig.local.current.currentPetId, "paid-bunny");
  EXPECT_EQ(rig.service().meta().settingsUpdatedAt, 500'000);
  EXPECT_EQ(rig.service().wantedCurrentPetId(), std::nullopt);
  EXPECT_FALSE(rig.service().dirty());
  EXPECT_EQ(rig.meta()->at("settingsUpdatedAt"), 500'000);

  // Waiting again, the user picks a pet here: that choice is newer, and the wait is over.
  rig.local.current = {std::nullopt, {}};
  rig.local.notHere = {"paid-bunny"};
  rig.sync();
  ASSERT_EQ(rig.service().wantedCurrentPetId(), "paid-bunny");
  rig.local.current.currentPetId = "builtin-shiba";
  rig.service().settingsChanged();
  EXPECT_EQ(rig.service().wantedCurrentPetId(), std::nullopt);
  rig.local.notHere.clear();
  start(rig.scope, rig.service().settle());
  rig.time.runPending();
  EXPECT_EQ(rig.local.current.currentPetId, "builtin-shiba");
  rig.sync();
  EXPECT_EQ(rig.network.bodies.back()["data"]["settings"]["currentPetId"], "builtin-shiba");
}

// A notice seen here that the server's newer choices lack goes back to it with the next sync.
TEST(SyncService, NoticesSeenHereThatTheServerLacksAreSentAgain) {
  Rig rig;
  rig.local.current = {"builtin-shiba", {"builtin-shiba"}, {"custom-1-aa"}};
  rig.serverDoc = ApiJson::parse(R"({"settings": {"updatedAt": 500000,
      "currentPetId": "builtin-shiba", "adoptedPetIds": ["builtin-shiba"]}})");
  rig.sync();
  EXPECT_TRUE(rig.service().dirty());
  EXPECT_EQ(rig.service().meta().settingsUpdatedAt, 1'000'000);
  rig.sync();
  EXPECT_EQ(rig.network.bodies.back()["data"]["settings"]["seenReadyPetIds"],
            ApiJson::parse(R"(["custom-1-aa"])"));
}

// A made-to-order notice dismissed here while the account's companion was still on its way dated
// this computer's choices as the newest: the wait ended, and the next sync put this computer's pet
// over the account's. A notice seen is no choice: it waits with the account's and goes once that
// is taken.
TEST(SyncService, ANoticeSeenWhileTheAccountsCompanionWaitsLeavesItsChoiceAlone) {
  Rig rig;
  rig.local.current = {"builtin-ragdoll", {"builtin-ragdoll"}};
  rig.local.notHere = {"paid-bunny"};
  rig.serverDoc = ApiJson::parse(R"({"settings": {"updatedAt": 500000,
      "currentPetId": "paid-bunny", "adoptedPetIds": ["paid-bunny"]}})");
  rig.sync();
  ASSERT_EQ(rig.service().wantedCurrentPetId(), "paid-bunny");

  rig.local.current.seenReadyPetIds.push_back("custom-2-bb");
  rig.service().settingsChanged();
  EXPECT_EQ(rig.service().wantedCurrentPetId(), "paid-bunny");
  rig.sync();
  EXPECT_TRUE(rig.network.bodies.back()["data"]["settings"].is_null());

  // The pet is in: the account's choice is taken, and the notice goes with it.
  rig.local.notHere.clear();
  start(rig.scope, rig.service().settle());
  rig.time.runPending();
  EXPECT_EQ(rig.local.current.currentPetId, "paid-bunny");
  EXPECT_TRUE(rig.service().dirty());
  rig.sync();
  const auto& sent = rig.network.bodies.back()["data"]["settings"];
  EXPECT_EQ(sent["currentPetId"], "paid-bunny");
  EXPECT_EQ(sent["seenReadyPetIds"], ApiJson::parse(R"(["custom-2-bb"])"));
}

// Applying the library's choices may wait for an adoption; what the user does meanwhile is neither
// written over by the answer nor lost for the next sync.
TEST(SyncService, AUserEditWhileTheLibraryIsAppliedSurvives) {
  Rig rig;
  rig.serverDoc = ApiJson::parse(R"({
    "settings": {"updatedAt": 5000000, "currentPetId": "x", "adoptedPetIds": ["x"]},
    "voice": {"updatedAt": 5000000, "choices": {"a": "server"}}})");
  rig.local.whileApplying = [&] {
    rig.local.choices["b"] = "user";
    rig.service().voiceChanged();
  };
  rig.sync();
  EXPECT_EQ(rig.local.choices, (domain::SyncVoices{{"a", "server"}, {"b", "user"}}));
  EXPECT_TRUE(rig.service().dirty());
}

// An answer that arrives after signing out belongs to nobody: it neither applies nor sets the
// version back.
TEST(SyncService, SigningOutDuringASyncDropsItsAnswer) {
  Rig rig;
  rig.serverDoc = ApiJson::parse(R"({"voice": {"updatedAt": 5000000, "choices": {"a": "x"}}})");
  platform::Promise<void> gate(rig.scope);
  HeldTransport slow(rig.network, gate);
  ApiClient slowApi(slow, "http://host", [] { return std::optional<std::string>("t"); });
  SyncService service({.appData = rig.dir.path(),
                       .api = slowApi,
                       .local = rig.local,
                       .settingsFile = {},
                       .voiceFile = {},
                       .signedIn = [] { return true; },
                       .scope = rig.scope,
                       .clock = rig.time});
  auto syncing = start(rig.scope, service.syncNow());
  rig.time.runPending();
  service.signedOut();
  gate.resolve();
  rig.time.runPending();
  EXPECT_EQ(messageOf(syncing.result()), "请先登录");
  EXPECT_EQ(service.meta().version, 0);
  EXPECT_EQ(service.lastSyncAt(), std::nullopt);
  EXPECT_TRUE(rig.local.choices.empty());
}

// A token the server no longer takes (unused for half a year, or signed out elsewhere) is met by
// a sync, as at start: the sign-in ends there and account.json goes, while everything the user
// keeps on this computer stays as it was, to go with the next sign-in as a new document.
TEST(SyncService, ATokenTheServerRefusesEndsTheSignInAndKeepsTheLocalState) {
  Rig rig;
  struct Lapsing final : HttpTransport {
    ScriptedApi& inner;
    bool lapsed = false;
    explicit Lapsing(ScriptedApi& inner) : inner(inner) {}
    QCoro::Task<HttpReply> send(std::string method, std::string uri,
                                std::optional<std::string> body,
                                std::map<std::string, std::string> headers) override {
      if (lapsed)
        co_return HttpReply{401, R"({"code":1003,"message":"登录已过期，请重新登录","data":null})"};
      co_return co_await inner.send(method, uri, body, headers);
    }
  } server(rig.network);
  AccountStore store(rig.dir.path());
  store.save(Account{"tok-old", {7, "用户", "138****0000"}});
  std::optional<AccountKeeper> keeper;
  ApiClient api(
      server, "http://host", [&keeper] { return keeper ? keeper->token() : std::nullopt; },
      [&keeper](const std::string& refused) { keeper->expired(refused); });
  rig.local.choices = {{"builtin-ragdoll", "soft"}};
  rig.local.records.put("builtin-ragdoll", domain::PetStats::fresh(domain::fromMillis(1'000'000)));
  SyncService sync({.appData = rig.dir.path(),
                    .api = api,
                    .local = rig.local,
                    .settingsFile = rig.dir / "settings.json",
                    .voiceFile = rig.dir / "voice.json",
                    .signedIn = [&keeper] { return keeper && keeper->signedIn(); },
                    .scope = rig.scope,
                    .clock = rig.time});
  std::vector<domain::AccountView> views;
  keeper.emplace(AccountKeeper::Deps{
      .api = api,
      .store = store,
      .sync = sync,
      .onView = [&views](const domain::AccountView& view) { views.push_back(view); }});
  ASSERT_TRUE(keeper->signedIn());
  sync.voiceChanged();
  auto synced = start(rig.scope, keeper->syncNow());
  rig.time.runPending();
  ASSERT_TRUE(synced.result().ok);
  ASSERT_EQ(sync.meta().version, 2);

  const auto settings = rig.local.current;
  const auto records = rig.local.records;
  const auto choices = rig.local.choices;
  const int applied = rig.local.settingsApplied;
  server.lapsed = true;
  testing::LogCapture log;
  auto refused = start(rig.scope, keeper->syncNow());
  rig.time.runPending();
  EXPECT_FALSE(refused.result().ok);
  EXPECT_FALSE(keeper->signedIn());
  EXPECT_FALSE(fs::exists(rig.dir / "account.json"));
  ASSERT_FALSE(views.empty());
  EXPECT_FALSE(views.back().signedIn());
  EXPECT_EQ(log.on("moxie.account"), std::vector<std::string>{"token refused; signed out"});
  EXPECT_EQ(rig.local.current, settings);
  EXPECT_EQ(rig.local.records, records);
  EXPECT_EQ(rig.local.choices, choices);
  EXPECT_EQ(rig.local.settingsApplied, applied);
  EXPECT_EQ(sync.meta().version, 0);
  EXPECT_EQ(sync.lastSyncAt(), std::nullopt);

  // Signed in again, the local state goes to the server whole, from no version.
  server.lapsed = false;
  rig.network.routes["POST /api/moxie/auth/login"] = [](const ApiJson&) -> std::optional<ApiJson> {
    return ok({{"token", "tok-new"},
               {"user", {{"id", 7}, {"name", "用户"}, {"phone_masked", "138****0000"}}}});
  };
  auto again = start(rig.scope, keeper->login("13800000000", "123456"));
  rig.time.runPending();
  ASSERT_TRUE(again.result().ok);
  EXPECT_EQ(rig.network.bodies.back()["base_version"], 0);
  EXPECT_EQ(rig.network.bodies.back()["data"]["voice"]["choices"],
            (ApiJson{{"builtin-ragdoll", "soft"}}));
  EXPECT_TRUE(rig.network.bodies.back()["data"]["stats"].contains("builtin-ragdoll"));
}

TEST(SyncService, AFailedSyncIsRetriedOnlyAfterThreeHundredSeconds) {
  Rig rig;
  testing::LogCapture log;
  rig.network.routes[kSync] = [](const ApiJson&) -> std::optional<ApiJson> { return std::nullopt; };
  const auto failed = rig.sync();
  EXPECT_EQ(messageOf(failed), "网络连接失败，请稍后再试");
  EXPECT_TRUE(rig.service().dirty());
  EXPECT_EQ(log.on("moxie.sync"),
            std::vector<std::string>{"sync failed: 网络连接失败，请稍后再试"});

  // Three edits within the first minute: no attempt before 300 s from the failed one.
  for (int i = 0; i < 3; ++i) {
    rig.time.advance(std::chrono::seconds(20));
    rig.service().voiceChanged();
    rig.tick();
  }
  rig.time.advance(std::chrono::seconds(239));
  rig.tick();
  EXPECT_EQ(rig.network.count(kSync), 1u);
  rig.time.advance(std::chrono::seconds(1));
  rig.tick();
  EXPECT_EQ(rig.network.count(kSync), 2u);

  // Signed out: nothing goes, and a sync on request says why.
  rig.signedIn = false;
  rig.time.advance(std::chrono::seconds(600));
  rig.tick();
  EXPECT_EQ(messageOf(rig.sync()), "请先登录");
  EXPECT_EQ(rig.network.count(kSync), 2u);
}

TEST(SyncService, AMalformedReplyIsAFailureAndABadBlockIsNot) {
  Rig rig;
  rig.network.routes[kSync] = [](const ApiJson&) -> std::optional<ApiJson> {
    return ok({{"version", "3"}, {"data", ApiJson::object()}});
  };
  EXPECT_EQ(messageOf(rig.sync()), "同步失败，请稍后再试");
  EXPECT_TRUE(rig.service().dirty());
  EXPECT_EQ(rig.service().lastSyncAt(), std::nullopt);

  rig.network.routes[kSync] = [](const ApiJson&) -> std::optional<ApiJson> {
    return ok({{"version", 3}, {"data", {{"settings", "nonsense"}, {"stats", 4}}}});
  };
  EXPECT_TRUE(std::holds_alternative<ApiOk>(rig.sync()));
  EXPECT_FALSE(rig.service().dirty());
  EXPECT_EQ(rig.local.settingsApplied, 0);
}

TEST(SyncService, MetaFromTheFilesAgesOrWhatReadsOfADamagedOne) {
  {
    Rig rig;
    testing::writeText(rig.dir / "settings.json", "{}");
    fs::last_write_time(
        rig.dir / "settings.json",
        fs::file_time_type::clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
            std::chrono::milliseconds(1'600'000'000'123))));
    EXPECT_EQ(rig.service().meta().settingsUpdatedAt, 1'600'000'000'123);
    EXPECT_EQ(rig.service().meta().voiceUpdatedAt, 0) << "no voice.json";
  }
  {
    Rig rig;
    testing::writeText(rig.dir / "sync_meta.json",
                       R"({"schema": 1, "settingsUpdatedAt": 7, "voiceUpdatedAt": "x",
                           "version": 9})");
    testing::writeText(rig.dir / "voice.json", "{}");
    testing::LogCapture log;
    // What was read before the damage stays; the rest comes from the files' ages, so the local
    // choices are never taken for unchanged and replaced by any copy on the server.
    const auto meta = rig.service().meta();
    EXPECT_EQ(meta.settingsUpdatedAt, 7);
    EXPECT_GT(meta.voiceUpdatedAt, 0);
    EXPECT_EQ(meta.version, 0);
    EXPECT_TRUE(fs::exists(rig.dir / "sync_meta.json.bad"));
    EXPECT_FALSE(log.on("moxie.sync").empty());
  }
}

// A server refusing a document past its cap, over real HTTP: the sync fails as other refusals do,
// with the server's message, nothing local changes, and the change stays to send.
TEST(SyncService, ADocumentTheServerRefusesAsTooLargeIsAFailureThatKeepsTheLocalState) {
  testing::Peer peer;
  const std::string message = "同步数据已达上限（1024 KB），无法继续同步";
  peer.server().Put("/api/moxie/sync", [&message](const auto&, auto& res) {
    res.status = 413;
    res.set_content(
        ApiJson{{"code", 4132}, {"message", message}, {"data", {{"max_bytes", 1 << 20}}}}.dump(),
        "application/json; charset=utf-8");
  });
  testing::TempFolder dir;
  const auto scheduler = platform::makeQtScheduler();
  const auto clock = platform::makeSystemClock();
  platform::Scope scope{*scheduler};
  QtHttpTransport transport(scope, std::chrono::seconds(10), std::chrono::seconds(10));
  ApiClient api(transport, peer.base(), [] { return std::optional<std::string>("t"); });
  FakeLocal local;
  local.choices = {{"builtin-ragdoll", "soft"}};
  const SyncSettings settingsBefore = local.current;
  const domain::SyncVoices voicesBefore = local.choices;
  SyncService service({.appData = dir.path(),
                       .api = api,
                       .local = local,
                       .settingsFile = dir / "settings.json",
                       .voiceFile = dir / "voice.json",
                       .signedIn = [] { return true; },
                       .scope = scope,
                       .clock = *clock});
  service.voiceChanged();
  testing::LogCapture log;
  const ApiResult result = testing::run(scope, service.syncNow());
  scope.close();
  const auto* error = std::get_if<ApiError>(&result);
  ASSERT_NE(error, nullptr) << messageOf(result);
  EXPECT_EQ(error->code, 4132);
  EXPECT_EQ(messageOf(result), message);
  EXPECT_EQ(log.on("moxie.sync"), std::vector<std::string>{"sync failed: " + message});
  EXPECT_TRUE(service.dirty());
  EXPECT_EQ(service.meta().version, 0);
  EXPECT_EQ(service.lastSyncAt(), std::nullopt);
  EXPECT_EQ(local.current, settingsBefore);
  EXPECT_EQ(local.choices, voicesBefore);
  EXPECT_EQ(local.settingsApplied, 0);
}

}  // namespace
}  // namespace moxie::services
