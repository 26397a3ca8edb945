// The library window's model over a real "moxie/pet" channel: the pet window's side is scripted,
// the pets on disk, the catalog and the request list are fakes, and time moves by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "main_window/main_window_model.h"
#include "manual_time.h"
#include "moxie/platform/window_channels.h"
#include "run.h"

namespace moxie::main_window {
namespace {

using domain::AccountView;
using domain::CatalogCharacter;
using domain::Category;
using domain::CustomRequestInfo;
using domain::CustomStatus;
using domain::Group;
using domain::LibraryState;
using domain::Pet;
using domain::PetOrigin;
using domain::Species;
using platform::Millis;
using services::AccountReply;
using services::Json;
using services::ReadyPet;
using services::VoiceMap;
using testing::start;
using Strings = std::vector<std::string>;

// The scripted pet window also stores this account after a login it answers with ok, so tests can
// compare the model's account with it.
const AccountView kSignedIn{.phoneMasked = "138****5678", .name = "小明"};

// The name repeats the id and there are no voices. The pet counts as complete only once
// FakeShelf::install has taken it.
Pet petOf(const std::string& id, Species species, PetOrigin origin = PetOrigin::builtin) {
  Pet pet;
  pet.id = id;
  pet.name = id;
  pet.species = species;
  pet.origin = origin;
  return pet;
}

// In the plaza this character appears as a placeholder with the id "paid-" + code, so "kiko"
// becomes "paid-kiko". A test installs a pet with that same id to have it take the placeholder's
// place.
CatalogCharacter characterOf(const std::string& code, Species species) {
  return {.code = code, .name = "名" + code, .species = species};
}

// Leaving petId out makes a request that names no pet, so there is nothing for the model to look
// for on the shelf.
CustomRequestInfo requestOf(int64_t id, CustomStatus status,
                            std::optional<std::string> petId = std::nullopt) {
  return {.id = id, .name = "定制", .species = Species::cat, .status = status, .petId = petId};
}

Strings idsOf(const std::vector<Pet>& pets) {
  Strings ids;
  for (const auto& pet : pets) ids.push_back(pet.id);
  return ids;
}

// "I:" + id for an installed pet, "R:" + id for a catalog character's placeholder.
Strings shown(const std::vector<domain::PlazaEntry>& entries) {
  Strings result;
  for (const auto& entry : entries)
    result.push_back((entry.isRemote() ? "R:" : "I:") + entry.pet.id);
  return result;
}

std::vector<int64_t> requestIds(const std::vector<CustomRequestInfo>& requests) {
  std::vector<int64_t> ids;
  for (const auto& request : requests) ids.push_back(request.id);
  return ids;
}

// Being on the shelf and being complete are kept apart: install() does both, while pushing
// straight into pets gives a pet that scan() returns but isComplete() denies.
class FakeShelf final : public PetShelf {
 public:
  std::vector<Pet> pets;
  std::set<std::string> complete;

  std::vector<Pet> scan() const override { return pets; }
  bool isComplete(const Pet& pet) const override { return complete.contains(pet.id); }
  void install(Pet pet) {
    // The id has to be copied out before the next line moves the pet away.
    complete.insert(pet.id);
    pets.push_back(std::move(pet));
  }
};

class FakeCatalog final : public CatalogSource {
 public:
  // Empty means that nothing was cached, which differs from a cached catalog without characters.
  // In the same way an empty saved means that save() was not called.
  std::optional<std::vector<CatalogCharacter>> cached;
  std::vector<CatalogCharacter> served;
  std::optional<std::vector<CatalogCharacter>> saved;
  bool offline = false;
  int fetches = 0;

  // Set by a test: fetches wait for it.
  std::optional<platform::Future<void>> gate;

  std::optional<std::vector<CatalogCharacter>> load() override { return cached; }
  QCoro::Task<std::vector<CatalogCharacter>> fetch() override {
    // Counted before the gate, so a test can see that a fetch has started while it is still
    // waiting. The offline flag, by contrast, is read after the gate.
    ++fetches;
    if (gate) co_await *gate;
    if (offline) throw std::runtime_error("offline");
    // A copy: co_return moves from any non-const lvalue it is given.
    co_return std::vector<CatalogCharacter>(served);
  }
  void save(const std::vector<CatalogCharacter>& catalog) override { saved = catalog; }
  std::filesystem::path cardFile(const std::string& code) const override {
    return "/nonexistent/cards/" + code + ".jpg";
  }
  QCoro::Task<> cacheCard(CatalogCharacter) override { co_return; }
};

// Answers with the requests as they were when asked; held, each list waits for its own release.
class FakeCustoms final : public CustomRequestSource {
 public:
  explicit FakeCustoms(const platform::Scope& scope) : m_scope(scope) {}

  std::vector<CustomRequestInfo> requests;
  bool failing = false;
  bool held = false;
  std::vector<platform::Promise<void>> releases;
  int lists = 0;

  QCoro::Task<std::vector<CustomRequestInfo>> list() override {
    ++lists;
    // Both the list and the failure flag are taken before the wait. A held load therefore answers
    // with old data even if the test has changed requests since, which is how a stale answer is
    // made.
    const auto answer = requests;
    const bool fails = failing;
    if (held) {
      releases.emplace_back(m_scope);
      co_await releases.back().future();
    }
    if (fails) throw std::runtime_error("HTTP 502");
    co_return answer;
  }

 private:
  const platform::Scope& m_scope;
};

// Both windows on one channel: the pet window's operations are scripted here, the main window is
// the model under test.
struct Rig {
  // Declaration order carries the construction: the hub and scopes need time, the two channel ends
  // need the hub and a scope, and the bridges need the ends. Destruction runs the other way, so
  // the model goes before the bridge, the sources and the scopes it was given.
  testing::ManualTime time;
  platform::ChannelHub hub{time};
  platform::Scope petScope{time}, mainScope{time};
  // Each end belongs to its own window's scope, so closing one scope unwinds that window's tasks
  // and leaves the other window's alone.
  services::WindowChannelTransport petEnd{hub.open("moxie/pet", 0, petScope)};
  services::WindowChannelTransport mainEnd{hub.open("moxie/pet", 1, mainScope)};

  // The pet window: what it holds, how it answers, and what it was asked.
  LibraryState petState;
  VoiceMap petVoices;
  AccountView petAccount;
  bool stateFails = false;
  bool voicesRefused = false;
  std::function<void()> beforeStateAnswer, beforeAccountAnswer;
  // The rig is passed in rather than captured, so a table of adoptions can be written before any
  // Rig exists. By default the adoption succeeds.
  std::function<QCoro::Task<>(Rig&, std::string)> adoption = adoptAndAnnounce;
  std::map<std::string, AccountReply> replies;  // by method; ok when absent
  bool holdReplies = false;
  std::optional<platform::Promise<AccountReply>> heldReply;
  Strings accountCalls, adoptions, seenReady;
  std::map<std::string, platform::Promise<domain::CharacterDownload>> downloads;
  int downloadCalls = 0, refreshes = 0, closings = 0, quits = 0;
  // The operations capture this and read the fields above when they are called, not here, so a
  // test may change what the pet window holds or how it answers at any time.
  services::PetWindowBridge pet{petEnd, operations()};

  FakeShelf shelf;
  FakeCatalog catalog;
  FakeCustoms customs{mainScope};
  services::MainWindowBridge bridge{mainScope, mainEnd};
  // Optional so that a test can destroy the model while both channel ends, the sources and the
  // clock live on. The reference below dangles once that is done and must not be used afterwards.
  std::optional<MainWindowModel> holder{
      std::in_place, MainWindowModel::Deps{bridge, shelf, catalog, customs, mainScope, time}};
  MainWindowModel& model = *holder;
  int notified = 0;

  Rig() {
    pet.start();
    // Each call by the model adds one. Tests compare against an earlier reading to show that a
    // change told the window once, or that nothing was told at all.
    model.listen([this] { ++notified; });
  }
  // The window's tasks unwind while everything they use still exists.
  ~Rig() {
    mainScope.close();
    petScope.close();
  }

  void run() { time.runPending(); }
  // Starts the task as the library window's own work and runs what is pending. Tests that want to
  // see the model before any answer has come back call start() themselves and leave out the run.
  void act(QCoro::Task<> task) {
    start(mainScope, std::move(task));
    run();
  }
  // The counterpart of act() for the pet window: the push runs on petScope, as it would if the
  // other window had sent it.
  void push(QCoro::Task<> task) {
    start(petScope, std::move(task));
    run();
  }
  void open() { act(model.start()); }

  // The pet window's usual adoption: the pet becomes the companion and the state says so.
  static QCoro::Task<> adoptAndAnnounce(Rig& rig, std::string petId) {
    // The pet window's own copy changes before the push, so a state asked for later agrees with
    // what was announced.
    rig.petState = rig.petState.adopted(petId);
    co_await rig.pet.pushState(rig.petState);
  }

  services::PetWindowBridge::Operations operations() {
    services::PetWindowBridge::Operations ops;
    ops.state = [this] {
      if (stateFails) throw std::runtime_error("library not scanned yet");
      // The hook runs after the question has arrived but before the answer leaves, so a push
      // started in it goes out ahead of the answer.
      if (beforeStateAnswer) beforeStateAnswer();
      return petState;
    };
    ops.adopt = [this](std::string petId) -> QCoro::Task<> {
      // Recorded before the adoption runs, so attempts that throw or never finish are counted too.
      adoptions.push_back(petId);
      co_await adoption(*this, petId);
    };
    ops.libraryClosing = [this]() -> QCoro::Task<> {
      ++closings;
      co_return;
    };
    ops.quit = [this] { ++quits; };
    ops.account = [this] {
      if (beforeAccountAnswer) beforeAccountAnswer();
      return std::optional<Json>(petAccount.toJson());
    };
    ops.accountRequest = [this](std::string method, Json argument) -> QCoro::Task<AccountReply> {
      // Builds one comparable string per request: the method, then phone, then code, whichever of
      // them the argument has. A login reads "login 13812345678 123456" and a sign-out just
      // "logout".
      std::string call = method;
      for (const char* key : {"phone", "code"})
        if (argument.contains(key)) call += " " + argument.at(key).get<std::string>();
      accountCalls.push_back(call);
      // The contains() check comes first because operator[] on its own would add an empty reply,
      // which is a different thing from the ok that an absent entry stands for.
      AccountReply reply = replies.contains(method) ? replies[method] : AccountReply{.ok = true};
      if (holdReplies) {
        // There is one slot, and a further held request would replace the promise in it. What the
        // test resolves it with takes the place of the reply chosen above.
        heldReply.emplace(petScope);
        reply = co_await heldReply->future();
      }
      // A login changes the account only when it is answered with ok, while a logout clears it
      // whatever the reply says.
      if (reply.ok && method == "login") petAccount = kSignedIn;
      if (method == "logout") petAccount = {};
      co_return reply;
    };
    ops.voices = [this] { return petVoices; };
    ops.chooseVoice = [this](std::string petId, std::optional<std::string> voice) {
      // Thrown before the map is touched, so a refused choice leaves the pet window's voices as
      // they were.
      if (voicesRefused) throw std::runtime_error("voices.json not writable");
      // Silence is stored as the word "off", which keeps a deliberate choice of no voice apart
      // from a pet without any entry.
      petVoices[petId] = voice.value_or("off");
      return petVoices;
    };
    ops.refreshCustom = [this]() -> QCoro::Task<> {
      ++refreshes;
      co_return;
    };
    ops.readySeen = [this](std::string petId) { seenReady.push_back(petId); };
    ops.downloadCharacter = [this](std::string code) -> QCoro::Task<domain::CharacterDownload> {
      ++downloadCalls;
      // The map receives a copy that settles the same future as the local one awaited below.
      // insert_or_assign matters for a second try at the same code: the test then finds the new
      // promise instead of the one already resolved.
      platform::Promise<domain::CharacterDownload> installed(petScope);
      downloads.insert_or_assign(code, installed);
      co_return co_await installed.future();
    };
    return ops;
  }
};

// ---- Start and the pet window's state ----

TEST(MainWindowModel, StartMirrorsThePetWindowAndTakesTheReadyPetsThatWaited) {
  // The mine page is expected to follow the ids in the pet window's state, not the shelf:
  // "builtin-xiaoya" comes first although it was installed second, and "custom-1" is left out
  // because the state does not name it.
  Rig rig;
  rig.shelf.install(petOf("builtin-shiba", Species::dog));
  rig.shelf.install(petOf("builtin-xiaoya", Species::girl));
  rig.shelf.install(petOf("custom-1", Species::cat, PetOrigin::custom));
  rig.petState = LibraryState("builtin-xiaoya", {"builtin-xiaoya", "builtin-shiba"});
  rig.petVoices = {{"builtin-shiba", "deep"}};
  rig.petAccount = kSignedIn;
  // One character cached and two served, so the final catalog shows whether the fetched list
  // replaced the cached one and was saved in turn.
  rig.catalog.cached = {characterOf("mochi", Species::cat)};
  rig.catalog.served = {characterOf("mochi", Species::cat), characterOf("kiko", Species::anime)};
  // Delivered before the library opened: nobody heard it, so it waits for "takeReady".
  rig.push(rig.pet.pushReady({{"custom-1", "团团"}}));
  ASSERT_EQ(rig.pet.pendingReady().size(), 1u);

  rig.open();
  const auto& model = rig.model;
  EXPECT_EQ(idsOf(model.localPets()), (Strings{"builtin-shiba", "builtin-xiaoya", "custom-1"}));
  EXPECT_EQ(model.catalog(), rig.catalog.served);
  EXPECT_EQ(rig.catalog.saved, rig.catalog.served);
  EXPECT_EQ(model.libraryState(), rig.petState);
  EXPECT_EQ(idsOf(model.minePets()), (Strings{"builtin-xiaoya", "builtin-shiba"}));
  EXPECT_EQ(model.voiceChoices(), rig.petVoices);
  EXPECT_EQ(model.account(), kSignedIn);
  EXPECT_EQ(model.readyNotice(), (ReadyPet{"custom-1", "团团"}));
  // Taking the ready pets also empties the pet window's queue; otherwise the next library to open
  // would hear of "custom-1" again.
  EXPECT_TRUE(rig.pet.pendingReady().empty());
  EXPECT_EQ(model.tab(), 0);
  EXPECT_EQ(model.category(), Category::allPets);
  EXPECT_EQ(rig.model.takeMessage(), std::nullopt);

  // Offline: the cached catalog stays.
  Rig offline;
  offline.catalog.cached = {characterOf("mochi", Species::cat)};
  offline.catalog.offline = true;
  offline.open();
  EXPECT_EQ(offline.model.catalog(), offline.catalog.cached);
  // A failed fetch must not write to the cache, or the list that keeps the library usable offline
  // would be lost.
  EXPECT_EQ(offline.catalog.saved, std::nullopt);
  EXPECT_FALSE(offline.model.account().signedIn());
}

TEST(MainWindowModel, PushesThatArriveBeforeTheAnswersWin) {
  const LibraryState answered("builtin-shiba", {"builtin-shiba"});
  const LibraryState pushed("builtin-xiaoya", {"builtin-shiba", "builtin-xiaoya"});
  const AccountView pushedAccount{.phoneMasked = "139****0000", .name = "小红"};
  Rig rig;
  rig.petState = answered;
  rig.petAccount = kSignedIn;
  // The push reaches the model while its own question is still unanswered. The answer that follows
  // names "builtin-shiba" and is older, so the model has to drop it and stay with
  // "builtin-xiaoya".
  rig.beforeStateAnswer = [&] { start(rig.petScope, rig.pet.pushState(pushed)); };
  rig.beforeAccountAnswer = [&] {
    start(rig.petScope, rig.pet.pushAccount(pushedAccount.toJson()));
  };
  rig.open();
  EXPECT_EQ(rig.model.libraryState(), pushed);
  EXPECT_EQ(rig.model.account(), pushedAccount);

  // No state from the pet window: the empty state until its first push.
  Rig silent;
  silent.stateFails = true;
  silent.open();
  // A failing state answer does not stop the start; the model goes on listening, and the push
  // below still gets through.
  EXPECT_EQ(silent.model.libraryState(), LibraryState());
  silent.push(silent.pet.pushState(pushed));
  EXPECT_EQ(silent.model.libraryState(), pushed);
}

TEST(MainWindowModel, GroupsCategoriesAndTabs) {
  Rig rig;
  rig.shelf.install(petOf("builtin-shiba", Species::dog));
  rig.shelf.install(petOf("builtin-xiaoya", Species::girl));
  rig.petState = LibraryState("builtin-xiaoya", {"builtin-shiba", "builtin-xiaoya"});
  rig.catalog.served = {characterOf("kiko", Species::anime)};
  rig.open();
  auto& model = rig.model;
  // Pets is the group shown first, so the girl and the anime character are missing here and appear
  // once the group changes.
  EXPECT_EQ(shown(model.plazaPets()), (Strings{"I:builtin-shiba"}));
  EXPECT_EQ(model.cardFor(model.plazaPets()[0]).button.label, "换它陪我");

  model.setGroup(Group::people);
  EXPECT_EQ(model.category(), Category::allPeople);
  // The installed pet is listed ahead of the catalog's placeholder, and changing the group put the
  // category back to the group's "all".
  EXPECT_EQ(shown(model.plazaPets()), (Strings{"I:builtin-xiaoya", "R:paid-kiko"}));
  EXPECT_EQ(model.cardFor(model.plazaPets()[0]).button.label, "陪伴中");
  model.setCategory(Category::anime);
  EXPECT_EQ(shown(model.plazaPets()), (Strings{"R:paid-kiko"}));

  // The group already shown: the category stays and nobody is told.
  const int notified = rig.notified;
  model.setGroup(Group::people);
  EXPECT_EQ(model.category(), Category::anime);
  EXPECT_EQ(rig.notified, notified);

  model.setGroup(Group::pets);
  EXPECT_EQ(model.category(), Category::allPets);
  // One change of group resets the category as well, yet the window is told once, not once for
  // each.
  EXPECT_EQ(rig.notified, notified + 1);

  // Asking for a sign-in leads to the mine page, which is tab 1. Going back to tab 0 leaves the
  // category as it was.
  model.requireLogin();
  EXPECT_EQ(model.tab(), 1);
  model.setTab(0);
  EXPECT_EQ(model.tab(), 0);
  EXPECT_EQ(model.category(), Category::allPets);
}

// ---- Commands ----

TEST(MainWindowModel, DownloadShowsItsProgressAndInstallsOrSaysOnItsCardThatItFailed) {
  Rig rig;
  rig.catalog.served = {characterOf("mochi", Species::cat), characterOf("rex", Species::dog)};
  rig.open();
  auto& model = rig.model;
  // Looks the card up afresh on every call, since a card is a snapshot. Index 0 stays mochi and
  // index 1 stays rex throughout, because an installed pet takes its placeholder's place in the
  // order.
  const auto mochiCard = [&] { return model.cardFor(model.plazaPets()[0]); };
  EXPECT_EQ(mochiCard().button.label, "下载");

  rig.act(model.download("mochi"));
  // The entry is there at 0.0 before any progress has come in. It marks the download as running,
  // which is why the second request below never reaches the pet window.
  EXPECT_EQ(model.downloadProgress(), (std::map<std::string, double>{{"mochi", 0.0}}));
  rig.act(model.download("mochi"));  // already on its way
  EXPECT_EQ(rig.downloadCalls, 1);

  // The rows build on one another. 37 of 100 gives 0.37; a total of 0 cannot be divided by, so
  // 0.37 stays; 9 of 4 would be 2.25 and is held at 1.0; -1 of 4 would be -0.25 and is held at
  // 0.0.
  const struct {
    const char* code;
    int64_t done, total;
    double progress;
  } reports[] = {{"mochi", 37, 100, 0.37},
                 {"mochi", 5, 0, 0.37},  // no total: ignored
                 {"mochi", 9, 4, 1.0},
                 {"mochi", -1, 4, 0.0}};
  for (const auto& report : reports) {
    rig.push(rig.pet.pushProgress(report.code, report.done, report.total));
    EXPECT_EQ(model.downloadProgress(), (std::map<std::string, double>{{"mochi", report.progress}}))
        << report.done << "/" << report.total;
  }
  rig.push(rig.pet.pushProgress("mochi", 37, 100));
  const auto card = mochiCard();
  EXPECT_EQ(card.button.label, "下载中 37%");
  EXPECT_FALSE(card.button.enabled());

  // The pet is put on the shelf before the answer goes out, because the model looks at the shelf
  // when it hears of the install. In the other order the card would still be the placeholder.
  rig.shelf.install(petOf("paid-mochi", Species::cat, PetOrigin::paid));
  rig.downloads.at("mochi").resolve({.installed = true});
  rig.run();
  EXPECT_TRUE(model.downloadProgress().empty());
  EXPECT_EQ(shown(model.plazaPets()), (Strings{"I:paid-mochi", "R:paid-rex"}));
  EXPECT_EQ(mochiCard().button.label, "带它回家");
  EXPECT_EQ(model.takeMessage(), std::nullopt);

  EXPECT_EQ(mochiCard().downloadFailure, std::nullopt);

  // Failed, refused with the pet window's notice, then no answer within 600 s: each said on rex's
  // card (not at the bottom of the window, far from it) until rex is tried again.
  const auto rexCard = [&] { return model.cardFor(model.plazaPets()[1]); };
  rig.act(model.download("rex"));
  // An empty result means not installed and no notice, so the card falls back on the general
  // wording. The next try supplies a notice, and that text is shown as it came.
  rig.downloads.at("rex").resolve({});
  rig.run();
  EXPECT_EQ(rexCard().downloadFailure, "下载失败，请重试");
  EXPECT_EQ(rexCard().button.label, "下载");
  EXPECT_EQ(mochiCard().downloadFailure, std::nullopt);
  EXPECT_EQ(model.takeMessage(), std::nullopt);
  EXPECT_TRUE(model.downloadProgress().empty());

  rig.act(model.download("rex"));
  EXPECT_EQ(rexCard().downloadFailure, std::nullopt);  // trying again clears it
  rig.downloads.at("rex").resolve({.notice = "下载地址不安全，已停止下载"});
  rig.run();
  EXPECT_EQ(rexCard().downloadFailure, "下载地址不安全，已停止下载");
  EXPECT_TRUE(model.downloadProgress().empty());

  rig.act(model.download("rex"));
  // The promise for rex is left open, so only the clock can end this try. One millisecond short of
  // the limit it still counts as running, and the next millisecond turns it into a failure.
  rig.time.advance(services::MainWindowBridge::kDownloadLimit - Millis(1));
  EXPECT_TRUE(model.downloadProgress().contains("rex"));
  EXPECT_EQ(rexCard().downloadFailure, std::nullopt);
  rig.time.advance(Millis(1));
  EXPECT_EQ(rexCard().downloadFailure, "下载失败，请重试");
  EXPECT_EQ(model.takeMessage(), std::nullopt);
  EXPECT_TRUE(model.downloadProgress().empty());

  // Installed at last: the failure goes with it.
  rig.act(model.download("rex"));
  rig.shelf.install(petOf("paid-rex", Species::dog, PetOrigin::paid));
  rig.downloads.at("rex").resolve({.installed = true});
  rig.run();
  EXPECT_EQ(rexCard().downloadFailure, std::nullopt);
  // The card above no longer shows a failure once the pet is installed; this checks that the
  // stored entry is gone too and not merely hidden.
  EXPECT_TRUE(model.downloadFailures().empty());
}

// Each case gets its own Rig and replaces only the pet window's adoption. Just the missing_assets
// code has its own wording; another code, another exception type and silence all end in the same
// general notice.
TEST(MainWindowModel, AdoptionFailuresBecomeNotices) {
  const struct {
    const char* name;
    std::function<QCoro::Task<>(Rig&, std::string)> adoption;
    std::optional<std::string> notice;
  } cases[] = {
      {"adopted", Rig::adoptAndAnnounce, std::nullopt},
      {"missing assets",
       [](Rig&, std::string) -> QCoro::Task<> {
         // The co_return after it is not reached, but it makes the lambda a coroutine. Without it
         // this would be an ordinary function that throws while being called, not a task that
         // fails when awaited.
         throw domain::AdoptError("missing_assets", "stand.webm missing");
         co_return;
       },
       "素材缺失"},
      {"busy",
       [](Rig&, std::string) -> QCoro::Task<> {
         throw domain::AdoptError("busy", "another adoption runs");
         co_return;
       },
       "切换失败，请重试"},
      {"preparation failed",
       [](Rig&, std::string) -> QCoro::Task<> {
         throw std::runtime_error("decoder crashed");
         co_return;
       },
       "切换失败，请重试"},
      {"never acknowledged",
       [](Rig& rig, std::string) -> QCoro::Task<> {
         // No state is pushed here, so the model gets no sign that the adoption has begun. The
         // next case sends the preparing state first and then stalls, which tests the wait that
         // follows an acknowledgement.
         co_await platform::sleepFor(rig.petScope, Millis(100'000));
       },
       "切换失败，请重试"},
      {"acknowledged, never done",
       [](Rig& rig, std::string petId) -> QCoro::Task<> {
         co_await rig.pet.pushState(rig.petState.preparing(petId));
         co_await platform::sleepFor(rig.petScope, Millis(100'000));
       },
       "切换失败，请重试"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.shelf.install(petOf("builtin-shiba", Species::dog));
    rig.adoption = c.adoption;
    rig.open();
    rig.act(rig.model.adopt("builtin-shiba"));
    // Covers the cases that end only by running out of time. For those that were answered at once
    // the message is already waiting, and the extra time must not change it.
    rig.time.advance(services::MainWindowBridge::kAdoptLimit);
    EXPECT_EQ(rig.adoptions, Strings{"builtin-shiba"}) << c.name;
    EXPECT_EQ(rig.model.takeMessage(), c.notice) << c.name;
    if (!c.notice) EXPECT_EQ(rig.model.libraryState().currentPetId(), "builtin-shiba");
  }
}

TEST(MainWindowModel, ChosenVoiceShowsAtOnceAndTheConfirmedChoicesFollow) {
  Rig rig;
  Pet shiba = petOf("builtin-shiba", Species::dog);
  shiba.voices = {{"deep", "低沉"}, {"calm", "温和"}};
  rig.shelf.install(shiba);
  rig.petVoices = {{"builtin-shiba", "deep"}};
  rig.open();
  auto& model = rig.model;
  const auto chosen = [&] { return model.cardFor(model.plazaPets()[0]).chosenVoice; };
  EXPECT_EQ(chosen(), "deep");

  // Changed meanwhile in the pet window without a push: the confirmed map brings it along.
  rig.petVoices["custom-1"] = "soft";
  const int notified = rig.notified;
  // Nothing pending is run yet, so the next two checks see what the model did before the pet
  // window could answer: the choice shown, and one notification.
  start(rig.mainScope, model.chooseVoice("builtin-shiba", "calm"));
  EXPECT_EQ(model.voiceChoices().at("builtin-shiba"), "calm");
  EXPECT_EQ(rig.notified, notified + 1);
  rig.run();
  EXPECT_EQ(model.voiceChoices(), (VoiceMap{{"builtin-shiba", "calm"}, {"custom-1", "soft"}}));
  EXPECT_EQ(chosen(), "calm");

  start(rig.mainScope, model.chooseVoice("builtin-shiba", std::nullopt));
  // The map holds "off" while the card reports no chosen voice, so code that reads the map
  // directly has to treat that word as silence.
  EXPECT_EQ(model.voiceChoices().at("builtin-shiba"), "off");
  EXPECT_EQ(chosen(), std::nullopt);
  rig.run();
  EXPECT_EQ(rig.petVoices.at("builtin-shiba"), "off");

  // Not confirmed: the notice, and the pet window's choices again.
  rig.voicesRefused = true;
  // The choice of "deep" is refused, so it must be taken back. The pet window still holds "off"
  // for the pet, and the card is silent again.
  rig.act(model.chooseVoice("builtin-shiba", "deep"));
  EXPECT_EQ(model.takeMessage(), "设置失败，请重试");
  EXPECT_EQ(model.voiceChoices(), rig.petVoices);
  EXPECT_EQ(chosen(), std::nullopt);

  // A voice the pet does not have reads as silence.
  rig.push(rig.pet.pushVoices({{"builtin-shiba", "robot"}}));
  EXPECT_EQ(model.voiceChoices(), (VoiceMap{{"builtin-shiba", "robot"}}));
  EXPECT_EQ(chosen(), std::nullopt);
}

TEST(MainWindowModel, ReadyPetsAreAnnouncedOnceAndAdoptedFromTheNotice) {
  Rig rig;
  rig.open();
  auto& model = rig.model;
  rig.act(model.adoptReady());  // nothing to adopt
  EXPECT_TRUE(rig.adoptions.empty());

  rig.shelf.install(petOf("custom-1", Species::cat, PetOrigin::custom));
  // The shelf was filled after the start, so the pet can only be in localPets() if the
  // announcement made the model scan again.
  rig.push(rig.pet.pushReady({{"custom-1", "团团"}}));
  EXPECT_EQ(model.readyNotice(), (ReadyPet{"custom-1", "团团"}));
  EXPECT_EQ(idsOf(model.localPets()), Strings{"custom-1"});
  // The notice goes at once, without waiting for the pet window. The report that it was seen
  // travels over the channel and arrives only after the run.
  model.dismissReady();
  EXPECT_EQ(model.readyNotice(), std::nullopt);
  rig.run();
  EXPECT_EQ(rig.seenReady, Strings{"custom-1"}) << "seen: no computer announces it again";

  // Announced a second time, the pet raises no notice, but the push still counts as delivered and
  // leaves nothing pending.
  rig.push(rig.pet.pushReady({{"custom-1", "团团"}}));
  EXPECT_EQ(model.readyNotice(), std::nullopt);
  EXPECT_TRUE(rig.pet.pendingReady().empty());

  // The last of the pets not announced before, whatever follows it.
  rig.shelf.install(petOf("custom-2", Species::cat, PetOrigin::custom));
  rig.shelf.install(petOf("custom-3", Species::dog, PetOrigin::custom));
  // custom-1 comes last but was announced before, so it is passed over, and custom-3 is the last
  // new one. custom-2 gets no notice, and the check at the end finds no report of it as seen.
  rig.push(rig.pet.pushReady({{"custom-2", "圆圆"}, {"custom-3", "毛毛"}, {"custom-1", "团团"}}));
  EXPECT_EQ(model.readyNotice(), (ReadyPet{"custom-3", "毛毛"}));

  // The notice is cleared before the adoption is answered, so a second press in between finds
  // nothing to adopt.
  start(rig.mainScope, model.adoptReady());
  EXPECT_EQ(model.readyNotice(), std::nullopt);
  rig.run();
  EXPECT_EQ(rig.adoptions, Strings{"custom-3"});
  EXPECT_EQ(model.libraryState().currentPetId(), "custom-3");
  EXPECT_EQ(rig.seenReady, (Strings{"custom-1", "custom-3"}));
}

// On a new computer the pet window fetches the account's catalog characters by itself: their
// cards show the download like one the user started, and end like it, installed or back at 下载
// with the same notice. A download the user started still ends with its own answer.
TEST(MainWindowModel, DownloadsThePetWindowStartsShowOnTheirCardsToo) {
  Rig rig;
  rig.catalog.served = {characterOf("mochi", Species::cat), characterOf("rex", Species::cat)};
  rig.open();
  auto& model = rig.model;
  const auto card = [&](size_t i) { return model.cardFor(model.plazaPets()[i]); };
  // With no entry yet, a report of 0 of 0 opens one at 0.0. For a download already running, a
  // total of 0 leaves the progress alone, so this form serves as the start signal.
  rig.push(rig.pet.pushProgress("mochi", 0, 0));
  EXPECT_EQ(card(0).button.label, "下载中 0%");
  EXPECT_FALSE(card(0).button.enabled());
  rig.push(rig.pet.pushProgress("mochi", 1, 4));
  EXPECT_EQ(model.downloadProgress(), (std::map<std::string, double>{{"mochi", 0.25}}));
  // The running entry came from the pet window, yet it blocks the user's request just as one of
  // the user's own would.
  rig.act(model.download("mochi"));
  EXPECT_EQ(rig.downloadCalls, 0) << "the same download";

  rig.shelf.install(petOf("paid-mochi", Species::cat, PetOrigin::paid));
  // The shelf has the pet before the end is pushed, so the scan that follows finds it and the card
  // changes from the placeholder to the installed pet.
  rig.push(rig.pet.pushDownloadEnded("mochi", true));
  EXPECT_TRUE(model.downloadProgress().empty());
  EXPECT_EQ(card(0).button.label, "带它回家");
  EXPECT_EQ(model.takeMessage(), std::nullopt);

  rig.push(rig.pet.pushProgress("rex", 0, 0));
  rig.push(rig.pet.pushDownloadEnded("rex", false));
  // On the card that failed, like a failure of the user's own download.
  EXPECT_EQ(card(1).downloadFailure, "下载失败，请重试");
  EXPECT_EQ(model.takeMessage(), std::nullopt);
  EXPECT_EQ(card(1).button.label, "下载");

  rig.act(model.download("rex"));
  EXPECT_EQ(card(1).downloadFailure, std::nullopt);
  // This end belongs to a download the user started, so it is ignored: the entry stays at 0.0
  // until the promise below is answered. Acting on both would finish the same download twice.
  rig.push(rig.pet.pushDownloadEnded("rex", false));
  EXPECT_EQ(model.downloadProgress(), (std::map<std::string, double>{{"rex", 0.0}}));
  rig.downloads.at("rex").resolve({});
  rig.run();
  EXPECT_EQ(card(1).downloadFailure, "下载失败，请重试");
  EXPECT_TRUE(model.downloadProgress().empty());
}

// A made-to-order pet the pet window fetches by itself shows its progress on its request, and its
// card once it is in, announced or not.
TEST(MainWindowModel, ADeliveredPetBeingFetchedShowsOnItsRequestAndItsCardOnceIn) {
  Rig rig;
  rig.open();
  auto& model = rig.model;
  // Progress is kept under the pet's id, not the request's, and opens at 0.0 when there is no
  // total yet. Three of four then gives 0.75.
  rig.push(rig.pet.pushDeliveryProgress("custom-7-ab", 0, 0, false));
  EXPECT_EQ(model.deliveryProgress(), (std::map<std::string, double>{{"custom-7-ab", 0.0}}));
  rig.push(rig.pet.pushDeliveryProgress("custom-7-ab", 3, 4, false));
  EXPECT_EQ(model.deliveryProgress(), (std::map<std::string, double>{{"custom-7-ab", 0.75}}));
  rig.shelf.install(petOf("custom-7-ab", Species::cat, PetOrigin::custom));
  rig.petState = LibraryState("custom-7-ab", {"custom-7-ab"});
  rig.push(rig.pet.pushState(rig.petState));
  // The last argument says that the delivery is over; the entry is removed without regard to the 0
  // of 0 beside it. No ready push is sent in this test, so the card has to appear without one.
  rig.push(rig.pet.pushDeliveryProgress("custom-7-ab", 0, 0, true));
  EXPECT_TRUE(model.deliveryProgress().empty());
  EXPECT_EQ(idsOf(model.minePets()), Strings{"custom-7-ab"});
  EXPECT_EQ(model.cardFor(model.plazaPets()[0]).button.label, "陪伴中");
}

TEST(MainWindowModel, ShowingAgainReloadsTheVoicesAndACatalogFetchedAMinuteAgoOrMore) {
  Rig rig;
  rig.open();
  auto& model = rig.model;
  EXPECT_EQ(rig.catalog.fetches, 1);
  rig.petVoices = {{"builtin-shiba", "calm"}};  // changed without a push

  // A repeated "shown" is not a change and must load nothing, or every such event would fetch
  // again.
  model.setVisible(true);  // shown already
  rig.time.advance(Millis(60'000));
  model.setVisible(false);
  rig.run();
  // Hiding loads nothing either, even though a minute has passed and the voices have changed. Both
  // loads wait until the window is shown.
  EXPECT_TRUE(model.voiceChoices().empty());
  EXPECT_EQ(rig.catalog.fetches, 1);
  model.setVisible(true);
  rig.run();
  EXPECT_EQ(model.voiceChoices(), rig.petVoices);
  EXPECT_EQ(rig.catalog.fetches, 2);

  // Shown 59.999 s after that fetch started: too soon; a moment later: due.
  const struct {
    // The two waits add up, because a showing that came too soon does not restart the minute:
    // 59.999 s gives no fetch, and 1 ms more makes it 60 s since the last one.
    Millis hidden;
    int fetches;
  } showings[] = {{Millis(59'999), 2}, {Millis(1), 3}};
  for (const auto& showing : showings) {
    model.setVisible(false);
    rig.time.advance(showing.hidden);
    model.setVisible(true);
    rig.run();
    EXPECT_EQ(rig.catalog.fetches, showing.fetches) << showing.hidden.count();
  }
}

// Two refreshes at once fetched the same card pictures into one another's files.
TEST(MainWindowModel, ACatalogRefreshStillRunningIsNotStartedAgain) {
  Rig rig;
  platform::Promise<void> gate(rig.mainScope);
  // The same gate serves both fetches. It holds the first and, being resolved by then, lets the
  // second pass straight through.
  rig.catalog.gate = gate.future();
  rig.open();
  EXPECT_EQ(rig.catalog.fetches, 1);
  // A full minute goes by, so age alone would allow a new fetch. Only the one still running can be
  // the reason that none starts.
  rig.time.advance(Millis(60'000));
  rig.model.setVisible(false);
  rig.model.setVisible(true);
  rig.run();
  EXPECT_EQ(rig.catalog.fetches, 1) << "the first is still running";
  gate.resolve();
  rig.run();
  rig.time.advance(Millis(60'000));
  rig.model.setVisible(false);
  rig.model.setVisible(true);
  rig.run();
  EXPECT_EQ(rig.catalog.fetches, 2) << "once it ended, the next may start";
}

// ---- Made-to-order requests ----

TEST(MainWindowModel, CustomPollRunsOnlyWhileShownOnTheMinePageWithARequestInProduction) {
  Rig rig;
  rig.petAccount = kSignedIn;
  // The generating request is the one that keeps the poll going. The draft is there to show that
  // it is dropped from the list.
  rig.customs.requests = {requestOf(1, CustomStatus::generating),
                          requestOf(2, CustomStatus::draft)};
  rig.open();
  auto& model = rig.model;
  EXPECT_EQ(rig.customs.lists, 0);

  // Opening the mine page loads at once, which is the first list; the poll then adds one after
  // each full kCustomPoll, no earlier than its last millisecond.
  rig.model.setTab(1);
  rig.run();
  EXPECT_EQ(requestIds(model.customRequests()), std::vector<int64_t>{1});  // drafts left out
  EXPECT_TRUE(model.customPollRunning());
  rig.time.advance(MainWindowModel::kCustomPoll - Millis(1));
  EXPECT_EQ(rig.customs.lists, 1);
  rig.time.advance(Millis(1));
  EXPECT_EQ(rig.customs.lists, 2);

  // Minimised: no poll; shown again: the poll again.
  model.setVisible(false);
  EXPECT_FALSE(model.customPollRunning());
  rig.time.advance(Millis(60'000));
  EXPECT_EQ(rig.customs.lists, 2);
  // Coming back to the window restarts the poll but does not load right away: the count is still 2
  // here and reaches 3 only after a whole interval. Returning to the mine tab, further down, does
  // load at once.
  model.setVisible(true);
  rig.run();
  EXPECT_TRUE(model.customPollRunning());
  rig.time.advance(MainWindowModel::kCustomPoll);
  EXPECT_EQ(rig.customs.lists, 3);

  // The discover page needs no poll; the mine page loads at once.
  model.setTab(0);
  EXPECT_FALSE(model.customPollRunning());
  rig.time.advance(Millis(60'000));
  EXPECT_EQ(rig.customs.lists, 3);
  model.setTab(1);
  rig.run();
  EXPECT_EQ(rig.customs.lists, 4);
  EXPECT_TRUE(model.customPollRunning());

  // Production over: the poll ends with the load that saw it.
  rig.customs.requests = {requestOf(1, CustomStatus::delivered)};
  rig.time.advance(MainWindowModel::kCustomPoll);
  EXPECT_EQ(rig.customs.lists, 5);
  EXPECT_FALSE(model.customPollRunning());
  rig.time.advance(Millis(60'000));
  EXPECT_EQ(rig.customs.lists, 5);

  // A failed load keeps the list and the poll.
  rig.customs.requests = {requestOf(3, CustomStatus::review)};
  rig.act(model.loadCustoms());
  EXPECT_TRUE(model.customPollRunning());
  rig.customs.failing = true;
  rig.time.advance(MainWindowModel::kCustomPoll);
  EXPECT_EQ(rig.customs.lists, 7);
  EXPECT_EQ(requestIds(model.customRequests()), std::vector<int64_t>{3});
  EXPECT_TRUE(model.customPollRunning());

  // Signing out takes away both the list and the reason to poll, so the count stays at 7 from here
  // on.
  rig.act(model.logout());
  EXPECT_TRUE(model.customRequests().empty());
  EXPECT_FALSE(model.customPollRunning());
  rig.time.advance(Millis(60'000));
  EXPECT_EQ(rig.customs.lists, 7);
}

TEST(MainWindowModel, ADeliveredRequestWhosePetIsMissingIsAskedForOnEveryLoad) {
  Rig rig;
  rig.petAccount = kSignedIn;
  // Only request 7 names a pet to look for. Request 8 is delivered as well but has no pet id, so
  // it must not cause a refresh once custom-7 is complete.
  rig.customs.requests = {requestOf(7, CustomStatus::delivered, "custom-7"),
                          requestOf(8, CustomStatus::delivered)};
  rig.open();
  auto& model = rig.model;
  model.setTab(1);
  rig.run();
  EXPECT_EQ(rig.refreshes, 1);
  rig.act(model.loadCustoms());
  EXPECT_EQ(rig.refreshes, 2);

  // Installed but incomplete still counts as missing.
  rig.shelf.pets.push_back(petOf("custom-7", Species::cat, PetOrigin::custom));
  // A ready announcement reloads the request list too, and that load is what checks for the pet
  // again.
  rig.push(rig.pet.pushReady({{"custom-7", "七七"}}));
  EXPECT_EQ(rig.refreshes, 3);

  rig.shelf.complete.insert("custom-7");
  rig.push(rig.pet.pushReady({{"custom-7", "七七"}}));
  EXPECT_EQ(rig.refreshes, 3);
  rig.act(model.loadCustoms());
  EXPECT_EQ(rig.refreshes, 3);
  // One load for the tab, two asked for directly and two from the announcements. The last two ran
  // without a refresh, so it was the check that found nothing missing, not the load that was
  // skipped.
  EXPECT_EQ(rig.customs.lists, 5);
}

TEST(MainWindowModel, AnOlderListLoadNeverOverwritesANewerOne) {
  Rig rig;
  rig.petAccount = kSignedIn;
  rig.open();
  auto& model = rig.model;
  // Held only after the start, and the mine page was not opened, so the first load below is
  // releases[0] and the second releases[1].
  rig.customs.held = true;
  rig.customs.requests = {requestOf(1, CustomStatus::paid)};
  rig.act(model.loadCustoms());
  rig.customs.requests = {requestOf(2, CustomStatus::review)};
  rig.act(model.loadCustoms());

  // The newer load is answered first. When the older one arrives afterwards with request 1, it has
  // to be dropped without even a notification.
  rig.customs.releases[1].resolve();
  rig.run();
  EXPECT_EQ(requestIds(model.customRequests()), std::vector<int64_t>{2});
  const int notified = rig.notified;
  rig.customs.releases[0].resolve();
  rig.run();
  EXPECT_EQ(requestIds(model.customRequests()), std::vector<int64_t>{2});
  EXPECT_EQ(rig.notified, notified);

  // Signed out while a load runs: it brings nothing back.
  rig.act(model.loadCustoms());
  rig.act(model.logout());
  rig.customs.releases[2].resolve();
  rig.run();
  EXPECT_TRUE(model.customRequests().empty());
}

// ---- The account ----

TEST(MainWindowModel, ALapsedSignInShowsTheMinePageClosesTheFlowsAndSignsOutOnce) {
  Rig rig;
  rig.customs.requests = {requestOf(1, CustomStatus::generating)};
  rig.open();
  auto& model = rig.model;
  // Signed in from the pet window: the list follows.
  rig.push(rig.pet.pushAccount(kSignedIn.toJson()));
  EXPECT_EQ(model.account(), kSignedIn);
  EXPECT_EQ(requestIds(model.customRequests()), std::vector<int64_t>{1});

  // Started without a run, so the checks below see what happens before the first answer: the tab,
  // the closing of flows and the message are all in place while the sign-out is still on its way.
  start(rig.mainScope, model.loginExpired());
  const int notified = rig.notified;
  start(rig.mainScope, model.loginExpired());  // already under way
  EXPECT_EQ(rig.notified, notified);
  EXPECT_EQ(model.tab(), 1);
  EXPECT_TRUE(model.takeCloseFlow());
  // Taking the flag or the message also clears it, so the window acts on each just once.
  EXPECT_FALSE(model.takeCloseFlow());
  EXPECT_EQ(model.takeMessage(), "登录已过期，请重新登录");
  EXPECT_EQ(model.takeMessage(), std::nullopt);
  rig.run();
  // Two calls, one request: the second found the first under way.
  EXPECT_EQ(rig.accountCalls, Strings{"logout"});
  EXPECT_FALSE(model.account().signedIn());
  EXPECT_TRUE(model.customRequests().empty());
  EXPECT_FALSE(model.customPollRunning());

  // Already signed out: nothing to do.
  rig.act(model.loginExpired());
  EXPECT_FALSE(model.takeCloseFlow());
  EXPECT_EQ(model.takeMessage(), std::nullopt);
  EXPECT_EQ(rig.accountCalls, Strings{"logout"});
}

TEST(MainWindowModel, SendCodeTrimsThePhoneAndRefusesAnythingButAMobileNumber) {
  const struct {
    // Trimming touches only the ends, so inner spaces are refused. After it the accepted numbers
    // start with 13 or 19 and have 11 digits; the refused ones start with 10, 12 or 23, are a
    // digit short or long, contain a letter or are empty.
    const char* typed;
    const char* sent;  // none: refused without sending
  } cases[] = {{"  13812345678  ", "13812345678"}, {"\t19912345678\n", "19912345678"},
               {"12812345678", nullptr},           {"10812345678", nullptr},
               {"23812345678", nullptr},           {"1381234567", nullptr},
               {"138123456789", nullptr},          {"1381234567a", nullptr},
               {"138 1234 5678", nullptr},         {"", nullptr}};
  Rig rig;
  rig.open();
  for (const auto& c : cases) {
    // All rows share one rig. The default reply has no retryAfter, so an accepted number starts no
    // wait that would block the row after it.
    rig.accountCalls.clear();
    rig.act(rig.model.sendCode(c.typed));
    if (c.sent) {
      EXPECT_EQ(rig.accountCalls, Strings{std::string("sendSms ") + c.sent}) << c.typed;
      EXPECT_EQ(rig.model.accountError(), std::nullopt) << c.typed;
    } else {
      EXPECT_TRUE(rig.accountCalls.empty()) << c.typed;
      EXPECT_EQ(rig.model.accountError(), "请输入正确的手机号") << c.typed;
    }
    EXPECT_FALSE(rig.model.accountBusy());
  }
}

TEST(MainWindowModel, TheCodeWaitCountsDownOnceASecondEvenAfterARefusal) {
  Rig rig;
  rig.open();
  auto& model = rig.model;
  rig.replies["sendSms"] = {.ok = true, .retryAfter = 60};
  rig.act(model.sendCode("13812345678"));
  EXPECT_EQ(model.resendIn(), 60);
  // Read after the wait has begun, so that the ticks can be counted: 1, then 58, then 1 make the
  // 60 expected below. The refused request in between and the idle seconds at the end add none.
  const int notified = rig.notified;
  rig.time.advance(Millis(1000));
  EXPECT_EQ(model.resendIn(), 59);
  EXPECT_EQ(rig.notified, notified + 1);
  rig.time.advance(Millis(58'000));
  EXPECT_EQ(model.resendIn(), 1);
  // A single second is left, and that is enough to refuse; no request goes out.
  rig.act(model.sendCode("13812345678"));  // still waiting
  EXPECT_EQ(rig.accountCalls.size(), 1u);
  rig.time.advance(Millis(1000));
  EXPECT_EQ(model.resendIn(), 0);
  rig.time.advance(Millis(5000));
  EXPECT_EQ(model.resendIn(), 0);
  EXPECT_EQ(rig.notified, notified + 60);

  // The server's rate limit: its message, and its wait.
  rig.replies["sendSms"] = {.ok = false, .message = "发送太频繁", .retryAfter = 42};
  // A refused request can start a wait as well, so retryAfter must be read whether or not the
  // reply is ok.
  rig.act(model.sendCode("13812345678"));
  EXPECT_EQ(model.accountError(), "发送太频繁");
  EXPECT_EQ(model.resendIn(), 42);
  rig.time.advance(Millis(42'000));
  EXPECT_EQ(model.resendIn(), 0);
}

TEST(MainWindowModel, LoginChecksThePhoneFirstThenTheCodeAndStopsTheWaitOnSuccess) {
  const struct {
    const char* phone;
    const char* code;
    const char* error;
  } refused[] = {{"13812345678", "12345", "请输入6位验证码"},
                 {"13812345678", "12a456", "请输入6位验证码"},
                 {"13812345678", "1234567", "请输入6位验证码"},
                 {"13812345678", "", "请输入6位验证码"},
                 {"12812345678", "123456", "请输入正确的手机号"},
                 {"12812345678", "12", "请输入正确的手机号"},
                 {"", "", "请输入正确的手机号"}};
  Rig rig;
  rig.open();
  auto& model = rig.model;
  rig.replies["sendSms"] = {.ok = true, .retryAfter = 60};
  // Starts a wait of 60 s, so that the later logins can show what each kind of answer does to it.
  // Its call is then cleared from the log, leaving the refused rows to be checked against an empty
  // one.
  rig.act(model.sendCode("13812345678"));
  rig.accountCalls.clear();
  for (const auto& c : refused) {
    rig.act(model.login(c.phone, c.code));
    EXPECT_EQ(model.accountError(), c.error) << c.phone << " " << c.code;
  }
  EXPECT_TRUE(rig.accountCalls.empty());

  // This refusal has no retryAfter and the wait goes on. The next one carries an explicit 0 and
  // ends it, so absent and zero must not be treated alike.
  rig.replies["login"] = {.ok = false, .message = "验证码错误"};
  // Both fields are trimmed before they are checked and sent, as the recorded call shows.
  rig.act(model.login(" 13812345678 ", " 123456\t"));
  EXPECT_EQ(rig.accountCalls, Strings{"login 13812345678 123456"});
  EXPECT_EQ(model.accountError(), "验证码错误");
  EXPECT_FALSE(model.account().signedIn());
  EXPECT_GT(model.resendIn(), 0);

  // Scenario: after five wrong codes the message said to get a new one while the button stayed
  // locked for most of a minute. A code the server dropped ends the wait.
  rig.replies["login"] = {
      .ok = false, .message = "验证码错误次数过多，请重新获取", .retryAfter = 0};
  rig.act(model.login("13812345678", "654321"));
  EXPECT_EQ(model.resendIn(), 0);
  rig.replies["sendSms"] = {.ok = true, .retryAfter = 60};
  rig.act(model.sendCode("13812345678"));
  EXPECT_EQ(model.accountNotice(), "验证码已发送");
  EXPECT_EQ(model.resendIn(), 60);

  // Without an entry the reply is ok again, and the scripted pet window then holds the signed-in
  // account.
  rig.replies.erase("login");
  rig.act(model.login("13812345678", "123456"));
  EXPECT_EQ(model.account(), kSignedIn);
  EXPECT_EQ(model.accountError(), std::nullopt);
  EXPECT_EQ(model.resendIn(), 0);
  // The countdown was at 60 when the login succeeded. Letting time pass shows that it was stopped
  // and not merely shown as 0.
  rig.time.advance(Millis(5000));
  EXPECT_EQ(model.resendIn(), 0);
}

TEST(MainWindowModel, AccountRequestsRunOneAtATime) {
  Rig rig;
  rig.petAccount = kSignedIn;
  rig.open();
  auto& model = rig.model;
  rig.holdReplies = true;
  rig.act(model.syncNow());
  EXPECT_TRUE(model.accountBusy());
  // All four are dropped, not queued: after the held reply is released, the log gains only the
  // calls the test makes later. Even the sign-out is ignored while a request runs.
  rig.act(model.sendCode("13812345678"));
  rig.act(model.login("13812345678", "123456"));
  rig.act(model.logout());
  rig.act(model.syncNow());
  EXPECT_EQ(rig.accountCalls, Strings{"syncNow"});
  EXPECT_TRUE(model.account().signedIn());

  // A failed sync is shown as the account's error and not as a message. The successful one below
  // does the opposite and clears the error.
  rig.heldReply->resolve({.ok = false, .message = "同步失败"});
  rig.run();
  EXPECT_FALSE(model.accountBusy());
  EXPECT_EQ(model.accountError(), "同步失败");
  EXPECT_EQ(model.takeMessage(), std::nullopt);

  rig.holdReplies = false;
  rig.act(model.syncNow());
  EXPECT_EQ(model.takeMessage(), "同步完成");
  EXPECT_EQ(model.accountError(), std::nullopt);

  // Signing out does not wait for the pet window's consent.
  rig.replies["logout"] = {.ok = false, .message = "网络错误"};
  rig.act(model.logout());
  EXPECT_FALSE(model.account().signedIn());
  EXPECT_EQ(model.accountError(), std::nullopt);
  EXPECT_EQ(rig.accountCalls, (Strings{"syncNow", "syncNow", "logout"}));
}

// ---- The window ----

TEST(MainWindowModel, ClosingAndQuittingReachThePetWindow) {
  Rig rig;
  rig.open();
  rig.act(rig.model.closing());
  EXPECT_EQ(rig.closings, 1);
  // Unlike closing(), this is a plain call without a task to await, so the run is needed to carry
  // it over the channel.
  rig.model.quit();
  rig.run();
  EXPECT_EQ(rig.quits, 1);
}

TEST(MainWindowModel, NothingReachesAModelThatIsGone) {
  Rig rig;
  rig.petAccount = kSignedIn;
  rig.customs.requests = {requestOf(1, CustomStatus::generating)};
  rig.catalog.served = {characterOf("mochi", Species::cat)};
  rig.open();
  // From here to the held sync the test leaves a poll, a countdown, a download and an account
  // request all unfinished, so that each has something to deliver after the model is gone.
  rig.model.setTab(1);
  rig.replies["sendSms"] = {.ok = true, .retryAfter = 60};
  rig.act(rig.model.sendCode("13812345678"));
  rig.act(rig.model.download("mochi"));
  rig.holdReplies = true;
  rig.act(rig.model.syncNow());
  // Asserted, since without a running poll the unchanged count at the end would prove nothing.
  ASSERT_TRUE(rig.model.customPollRunning());

  // Only the model goes; both scopes stay open. Whatever it started or subscribed to has to end
  // with the model itself, not with the window's scope.
  rig.holder.reset();
  const int lists = rig.customs.lists;
  rig.downloads.at("mochi").resolve({.installed = true});
  rig.heldReply->resolve({.ok = true});
  rig.push(rig.pet.pushState(LibraryState("builtin-shiba", {"builtin-shiba"})));
  rig.push(rig.pet.pushProgress("mochi", 1, 2));
  rig.push(rig.pet.pushVoices({{"builtin-shiba", "deep"}}));
  rig.push(rig.pet.pushReady({{"custom-1", "团团"}}));
  // Long enough for the 60 s countdown to run out twice over, so a timer left behind would have
  // fired into the destroyed model.
  rig.time.advance(Millis(120'000));
  EXPECT_EQ(rig.customs.lists, lists);
  // Nobody listens any more: the ready pet waits for the next library.
  EXPECT_EQ(rig.pet.pendingReady(), (std::vector<ReadyPet>{{"custom-1", "团团"}}));
}

}  // namespace
}  // namespace moxie::main_window
