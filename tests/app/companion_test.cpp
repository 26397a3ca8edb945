// The pet's behaviour, with time, chance, the pointer, the clips and the panel's window in the
// test's hands.
#include <deque>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "local_zone.h"
#include "manual_time.h"
#include "moxie/platform/window_channels.h"
#include "pet_window/companion.h"
#include "run.h"
#include "services/voice_store.h"
#include "temp_folder.h"

namespace moxie::pet_window {
namespace {

using platform::Millis;
using testing::localTime;
using testing::LocalZone;
using testing::ManualTime;
using testing::TempFolder;
using testing::writeText;
using Strings = std::vector<std::string>;

struct TestPet {
  std::string id, name, species;
  Strings actions;
  // Voice id to the line files it has.
  std::vector<std::pair<std::string, Strings>> voices;
};

void writePet(const std::filesystem::path& root, const TestPet& pet) {
  const auto folder = root / pet.id;
  std::string actions, voices;
  for (const auto& action : pet.actions) {
    actions += (actions.empty() ? "\"" : ", \"") + action + "\"";
    writeText(folder / (action + ".mp4"), action);
  }
  for (const auto& [voice, lines] : pet.voices) {
    voices += std::string(voices.empty() ? "" : ", ") + R"({"id": ")" + voice + R"(", "name": ")" +
              voice + "\"}";
    for (const auto& line : lines) writeText(folder / "voices" / voice / line, "RIFF");
  }
  writeText(folder / "cover.png", "");
  writeText(folder / "pet.json",
            R"({"schema": 1, "id": ")" + pet.id + R"(", "name": ")" + pet.name +
                R"(", "species": ")" + pet.species +
                R"(", "origin": "builtin", "cover": "cover.png", "actions": [)" + actions +
                "], \"voices\": [" + voices + "]}");
}

const TestPet kCat{
    "cat",
    "布偶",
    "cat",
    {"stand", "walk", "feed", "act_cute", "sleep"},
    {{"sweet", {"act_cute-1.wav", "act_cute-2.wav", "feed-1.wav"}}, {"calm", {"act_cute-1.wav"}}}};
const TestPet kGirl{"lily", "丽丽", "girl", {"stand", "walk", "dance"}, {}};
// No coax action, but meals.
const TestPet kPup{"pup", "豆豆", "dog", {"stand", "walk", "feed"}, {}};
// No meals at all.
const TestPet kFox{"fox", "狐狐", "other", {"stand", "walk", "act_cute"}, {}};

struct Player final : ClipPlayer {
  Strings plays;
  std::function<void()> onEnd;
  QCoro::Task<> play(std::filesystem::path file, bool loop, std::function<void()> end) override {
    plays.push_back(file.parent_path().filename().string() + "/" + file.stem().string() +
                    (loop ? "" : " once"));
    onEnd = std::move(end);
    co_return;
  }
  QCoro::Task<> dispose() override { co_return; }
};

struct Voices final : platform::VoicePlayer {
  Strings heard;
  void play(const std::filesystem::path& file) override {
    heard.push_back(file.parent_path().filename().string() + "/" + file.filename().string());
  }
  void stop() override { heard.push_back("stop"); }
};

// Chance as the test scripts it; once the script runs out, the smallest draw.
struct Chance final : RandomSource {
  std::deque<int> ints;
  std::deque<double> doubles;
  int nextInt(int bound) override {
    if (ints.empty()) return 0;
    const int value = ints.front();
    ints.pop_front();
    return std::min(value, bound - 1);
  }
  double nextDouble() override {
    if (doubles.empty()) return 0;
    const double value = doubles.front();
    doubles.pop_front();
    return value;
  }
};

struct FakeMover final : platform::WindowMover {
  QRect rect{1400, 680, 360, 360};
  int moves = 0;
  QRect bounds() const override { return rect; }
  void moveTo(QPointF topLeft) override {
    ++moves;
    rect.moveTopLeft(topLeft.toPoint());
  }
  void setBounds(QRectF bounds) override { rect = bounds.toRect(); }
};

std::vector<domain::Display> oneDisplay() {
  return {{.width = 1920,
           .height = 1080,
           .left = 0,
           .top = 0,
           .visibleLeft = 0,
           .visibleTop = 0,
           .visibleWidth = 1920,
           .visibleHeight = 1040,
           .primary = true}};
}

// A pet window around the companion, the panel's window at the other end of its channel.
struct Rig {
  TempFolder dir;
  ManualTime time;
  platform::Scope scope{time};
  services::PetLibrary library{dir / "builtin", dir / "user"};
  services::SettingsStore settings{dir / "data"};
  Player player;
  // Actions whose clip cannot be keyed, and actions whose clip is held until released.
  std::set<std::string> failing, held;
  std::vector<platform::Promise<void>> gates;
  PetWindowController controller{
      scope,
      {.ensureMatte = [this](std::filesystem::path clip) -> QCoro::Task<std::filesystem::path> {
         const std::string action = clip.stem().string();
         if (failing.contains(action)) throw std::runtime_error("cannot key " + action);
         if (held.contains(action)) {
           platform::Promise<void> gate(scope);
           gates.push_back(gate);
           co_await gate.future();
         }
         co_return clip;
       },
       .library = library,
       .onSwitch = {},
       .player = player,
       .onState = [](domain::LibraryState) -> QCoro::Task<> { co_return; },
       .settings = settings}};
  FakeMover mover;
  services::StatsStore statsStore{dir / "data"};
  services::StatsKeeper stats{statsStore, {}, time};
  services::VoiceStore voiceStore{dir / "data"};
  services::NeedsStore needs{dir / "data"};
  WalkDriver walker{
      {.scope = scope, .clock = time, .mover = mover, .displays = oneDisplay, .petFacing = [] {
         return domain::Facing::right;
       }}};
  Voices voices;
  Chance chance;
  std::optional<QPointF> pointer;
  Strings interactions, voiceChanges;

  platform::ChannelHub hub{time};
  platform::Scope hudScope{time};
  services::WindowChannelTransport petEnd{hub.open("moxie/hud", 0, scope)};
  services::WindowChannelTransport hudEnd{hub.open("moxie/hud", 1, hudScope)};
  services::HudWindowBridge hud{hudEnd};
  Strings panel;
  std::optional<domain::HudView> shown;

  std::optional<Companion> companion;

  // Late in the evening by default: no meal or drink is due for hours.
  explicit Rig(const std::vector<TestPet>& pets,
               domain::TimePoint start = localTime(2026, 12, 15, 23, 30))
      : time(domain::toMillis(start)) {
    for (const auto& pet : pets) writePet(dir / "builtin", pet);
    std::vector<std::string> ids;
    for (const auto& pet : pets) ids.push_back(pet.id);
    settings.save(domain::LibraryState(ids.front(), ids));
    hud.start({.show = [this](domain::Rect bounds, domain::HudView view) -> QCoro::Task<> {
                 panel.push_back("show " + view.name + " at " + std::to_string(int(bounds.left)) +
                                 "," + std::to_string(int(bounds.top)));
                 shown = std::move(view);
                 co_return;
               },
               .update =
                   [this](domain::HudView view) {
                     panel.push_back("update " + view.name);
                     shown = std::move(view);
                   },
               .hide = [this] { panel.push_back("hide"); }});
    companion.emplace(Companion::Dependencies{
        .scope = scope,
        .clock = time,
        .hudTransport = petEnd,
        .mover = mover,
        .needs = needs,
        .onInteract = [this](const std::string& pet,
                             const std::string& kind) { interactions.push_back(pet + " " + kind); },
        .onVoiceChanged =
            [this](const std::string& pet, const std::string& voice) {
              voiceChanges.push_back(pet + " " + voice);
            },
        .controller = controller,
        .stats = stats,
        .voicePlayer = voices,
        .voices = voiceStore,
        .walker = walker,
        .displays = oneDisplay,
        .cursor = [this] { return pointer; },
        .random = chance});
    testing::start(scope, controller.boot());
    time.runPending();
  }
  ~Rig() {
    // Whatever still waits unwinds while the companion exists, as when the window goes.
    scope.close();
    hudScope.close();
  }

  void wait(int64_t ms) { time.advance(Millis(ms)); }
  // The one-shot clip on screen reaches its end.
  void clipEnds() {
    if (auto end = std::exchange(player.onEnd, {})) end();
    time.runPending();
  }
  void releaseClips() {
    for (auto& gate : std::exchange(gates, {})) gate.resolve();
    time.runPending();
  }
  std::string lastPlay() const { return player.plays.empty() ? "" : player.plays.back(); }
};

TEST(Companion, RestingOnThePetShowsThePanelAndActsCuteAtMostEvery30Seconds) {
  Rig rig({kCat});
  rig.voiceStore.choose("cat", "sweet");
  rig.chance.ints = {1};  // the second of the voice's lines
  rig.companion->petEnter();
  rig.wait(299);
  EXPECT_EQ(rig.lastPlay(), "cat/stand");
  EXPECT_TRUE(rig.panel.empty());
  rig.wait(1);
  EXPECT_EQ(rig.lastPlay(), "cat/act_cute once");
  EXPECT_EQ(rig.voices.heard.back(), "sweet/act_cute-2.wav");
  ASSERT_FALSE(rig.panel.empty());
  // Told where the pet window is.
  EXPECT_EQ(rig.panel.front(), "show 布偶 at 1400,680");
  ASSERT_TRUE(rig.shown);
  EXPECT_EQ(rig.shown->buttons, (Strings{"stand", "walk", "feed", "play", "act_cute", "sleep"}));
  EXPECT_EQ(rig.shown->enabled,
            (std::set<std::string>{"stand", "walk", "feed", "act_cute", "sleep"}));
  EXPECT_EQ(rig.shown->voiceOn, true);
  EXPECT_EQ(rig.shown->satiety, 50);
  rig.clipEnds();
  EXPECT_EQ(rig.lastPlay(), "cat/stand");

  // Again within 30 s: nothing; after 30 s: once more.
  rig.companion->petExit();
  rig.wait(10'000);
  rig.companion->petEnter();
  rig.wait(300);
  EXPECT_EQ(rig.lastPlay(), "cat/stand");
  rig.companion->petExit();
  rig.wait(20'000);
  rig.companion->petEnter();
  rig.wait(300);
  EXPECT_EQ(rig.lastPlay(), "cat/act_cute once");
}

TEST(Companion, ThePanelStaysWhileThePointerIsOverPetOrPanelAndGoesWhenBusy) {
  Rig rig({kCat});
  rig.companion->petEnter();
  rig.wait(300);
  rig.clipEnds();
  // Off the pet towards the panel, which lies above it: still inside the hover region.
  rig.pointer = QPointF(1500, 500);
  rig.companion->petExit();
  rig.wait(5'000);
  EXPECT_NE(rig.panel.back(), "hide");
  rig.pointer = QPointF(100, 100);
  rig.wait(600);
  EXPECT_EQ(rig.panel.back(), "hide");

  // A pointer that cannot be read counts as outside.
  rig.companion->petEnter();
  rig.wait(300);
  rig.pointer.reset();
  rig.companion->petExit();
  rig.wait(600);
  EXPECT_EQ(rig.panel.back(), "hide");

  // A drag hides it at once and stops a walk.
  rig.companion->petEnter();
  rig.wait(300);
  ASSERT_EQ(rig.panel.back(), "show 布偶 at 1400,680");
  rig.companion->dragStarted();
  rig.time.runPending();
  EXPECT_EQ(rig.panel.back(), "hide");
  EXPECT_EQ(rig.interactions.back(), "cat drag");
  rig.companion->dragEnded();
  rig.wait(300);  // still on the pet: it comes back
  EXPECT_EQ(rig.panel.back(), "show 布偶 at 1400,680");
}

TEST(Companion, HoveringWithoutACoaxActionPlaysAndSaysNothing) {
  for (const auto& pet : {kGirl, kPup}) {
    Rig rig({pet});
    rig.companion->petEnter();
    rig.wait(300);
    EXPECT_EQ(rig.player.plays, Strings{pet.id + "/stand"}) << pet.id;
    for (const auto& heard : rig.voices.heard) EXPECT_EQ(heard, "stop") << pet.id;
  }
  // A person's view has no satiety and her own actions as buttons.
  Rig rig({kGirl});
  const auto view = rig.companion->view();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->buttons, kGirl.actions);
  EXPECT_EQ(view->satiety, std::nullopt);
  EXPECT_EQ(view->voiceOn, std::nullopt);
}

TEST(Companion, OpenNeedsAreAnnouncedEvery30MinutesUntilTheUserFeedsThePet) {
  LocalZone zone;
  Rig rig({kCat}, localTime(2026, 12, 15, 7, 59, 30));
  rig.wait(60'000);  // 08:00:30, breakfast is due
  ASSERT_TRUE(rig.companion->openNeed());
  EXPECT_EQ(rig.companion->bubbleText().value(),
            std::string(domain::bubbleText(domain::NeedKind::food)));
  EXPECT_EQ(rig.lastPlay(), "cat/act_cute once");
  EXPECT_EQ(rig.companion->view()->status, domain::statusText(domain::NeedKind::food));
  rig.clipEnds();
  rig.wait(10'000);
  EXPECT_EQ(rig.companion->bubbleText().value(), std::nullopt);

  // Not again within 30 minutes; again after them.
  rig.wait(29 * 60'000);
  EXPECT_EQ(rig.companion->bubbleText().value(), std::nullopt);
  rig.wait(50'000);
  EXPECT_EQ(rig.companion->bubbleText().value(),
            std::string(domain::bubbleText(domain::NeedKind::food)));

  // Feeding clears the bubble and the status at once, and the need stays closed.
  rig.companion->userAction("feed");
  EXPECT_EQ(rig.companion->bubbleText().value(), std::nullopt);
  EXPECT_EQ(rig.companion->openNeed(), std::nullopt);
  EXPECT_EQ(rig.companion->view()->status, "状态很好");
  EXPECT_EQ(rig.needs.lastServed(), domain::fromMillis(rig.time.nowMs()));
  EXPECT_EQ(rig.interactions.back(), "cat feed");
  rig.wait(60'000);
  EXPECT_EQ(rig.companion->openNeed(), std::nullopt);

  // A need while hidden is not announced; showing again checks at once.
  Rig quiet({kPup}, localTime(2026, 12, 15, 11, 59, 30));
  quiet.companion->setHidden(true);
  quiet.wait(60'000);
  EXPECT_EQ(quiet.companion->openNeed(), std::nullopt);
  quiet.companion->setHidden(false);
  ASSERT_TRUE(quiet.companion->openNeed());
  // Without a coax action the announcement is only the bubble.
  EXPECT_EQ(quiet.lastPlay(), "pup/stand");
  EXPECT_TRUE(quiet.companion->bubbleText().value());

  // A pet that never eats never needs.
  Rig fox({kFox}, localTime(2026, 12, 15, 7, 59, 30));
  fox.wait(120'000);
  EXPECT_EQ(fox.companion->openNeed(), std::nullopt);
  EXPECT_EQ(fox.companion->bubbleText().value(), std::nullopt);
}

TEST(Companion, VoiceChoiceToggleAndSilence) {
  Rig rig({kCat});
  // No voice chosen: the action is silent.
  rig.voices.heard.clear();
  rig.companion->userAction("act_cute");
  rig.time.runPending();
  EXPECT_EQ(rig.voices.heard, Strings{"stop"});
  EXPECT_EQ(rig.companion->view()->voiceOn, false);

  // The toggle turns on the first voice, then off remembering it, then back to it.
  rig.voiceStore.choose("cat", "calm");
  rig.companion->toggleVoice();
  EXPECT_EQ(rig.voiceStore.choice("cat"), "off");
  EXPECT_EQ(rig.companion->currentVoice(), std::nullopt);
  rig.companion->toggleVoice();
  EXPECT_EQ(rig.voiceStore.choice("cat"), "calm");
  EXPECT_EQ(rig.voiceChanges, (Strings{"cat off", "cat calm"}));
  rig.voiceStore.choose("cat", "gone");  // a voice the pet does not have is silence
  EXPECT_EQ(rig.companion->currentVoice(), std::nullopt);
  rig.companion->toggleVoice();
  EXPECT_EQ(rig.voiceStore.choice("cat"), "calm");  // the remembered one, not the first

  Rig fresh({kCat});
  fresh.companion->toggleVoice();
  EXPECT_EQ(fresh.voiceStore.choice("cat"), "sweet");
  // Choosing nothing for the current pet stores "off" and cuts what plays; choosing the same
  // again tells nobody.
  fresh.companion->chooseVoiceFor("cat", std::nullopt);
  fresh.companion->chooseVoiceFor("cat", std::nullopt);
  EXPECT_EQ(fresh.voiceChanges, (Strings{"cat sweet", "cat off"}));
  EXPECT_EQ(fresh.voices.heard.back(), "stop");
  // From the HUD, through its channel.
  fresh.hud.action("voiceToggle");
  fresh.time.runPending();
  EXPECT_EQ(fresh.voiceStore.choice("cat"), "sweet");
}

TEST(Companion, AJustAdoptedPetSpeaksAndStrollsAMomentAfterItArrives) {
  Rig rig({kCat});
  rig.companion->welcome("cat");
  EXPECT_EQ(rig.voiceStore.choice("cat"), "sweet");
  EXPECT_EQ(rig.companion->view()->voiceOn, true);
  rig.wait(1'000);
  EXPECT_EQ(rig.lastPlay(), "cat/stand");
  rig.wait(600);
  EXPECT_EQ(rig.lastPlay(), "cat/walk");
  EXPECT_TRUE(rig.walker.isWalking());
  rig.wait(6'100);
  EXPECT_FALSE(rig.walker.isWalking());
  EXPECT_EQ(rig.lastPlay(), "cat/stand");

  // Busy acting cute when the moment comes: the stroll follows once it stands again.
  Rig busy({kCat});
  busy.companion->welcome("cat");
  busy.companion->userAction("act_cute");
  busy.time.runPending();
  busy.wait(1'600);
  EXPECT_EQ(busy.lastPlay(), "cat/act_cute once");
  busy.clipEnds();
  busy.wait(1'600);
  EXPECT_EQ(busy.lastPlay(), "cat/walk");
  // Its act_cute clip still being keyed (the controller busy, the pet still standing): the stroll
  // waits for it to be shown and over, however long that takes.
  Rig keying({kCat});
  keying.held.insert("act_cute");
  keying.companion->welcome("cat");
  keying.companion->userAction("act_cute");
  keying.time.runPending();
  keying.wait(15'000);
  EXPECT_EQ(keying.lastPlay(), "cat/stand");
  keying.releaseClips();
  EXPECT_EQ(keying.lastPlay(), "cat/act_cute once");
  keying.clipEnds();
  keying.time.runPending();
  EXPECT_EQ(keying.lastPlay(), "cat/walk");
  // Held by the user when the moment comes: the stroll follows the drop.
  Rig held({kCat});
  held.companion->welcome("cat");
  held.companion->dragStarted();
  held.wait(2'000);
  EXPECT_EQ(held.lastPlay(), "cat/stand");
  held.companion->dragEnded();
  held.time.runPending();
  EXPECT_EQ(held.lastPlay(), "cat/walk");
  // Not yet on screen when the moment comes (the first adoption shows it a little later).
  Rig later({kCat});
  later.companion->setHidden(true);
  later.companion->welcome("cat");
  later.wait(1'600);
  later.companion->setHidden(false);
  later.wait(1'600);
  EXPECT_EQ(later.lastPlay(), "cat/walk");

  // A pet the user had muted stays muted; one no longer current keeps still; a stroll that could
  // not be taken within a minute is let go.
  Rig muted({kCat});
  muted.voiceStore.choose("cat", "off");
  muted.companion->welcome("cat");
  EXPECT_EQ(muted.voiceStore.choice("cat"), "off");
  muted.companion->setHidden(true);
  muted.wait(61'000);
  muted.companion->setHidden(false);
  muted.time.runPending();
  EXPECT_EQ(muted.lastPlay(), "cat/stand");
  Rig other({kCat});
  other.companion->welcome("lily");
  other.wait(2'000);
  EXPECT_EQ(other.voiceStore.choice("cat"), std::nullopt);
  EXPECT_EQ(other.lastPlay(), "cat/stand");
}

struct RoamCase {
  int hour;
  double draw;
  std::string expected;
};

TEST(Companion, RoamingNapsMoreAtNight) {
  LocalZone zone;
  for (const auto& c : std::vector<RoamCase>{{23, 0.25, "cat/sleep"},
                                             {6, 0.21, "cat/sleep"},
                                             {6, 0.19, "cat/walk"},
                                             {14, 0.25, "cat/walk"},
                                             {14, 0.61, "cat/sleep"}}) {
    Rig rig({kCat}, localTime(2026, 12, 15, c.hour, 0));  // the first roam in 180 s
    rig.chance.ints = {2};                                // a nap of 4 minutes, a walk of 10 s
    rig.chance.doubles = {c.draw};
    rig.wait(179'000);
    EXPECT_EQ(rig.lastPlay(), "cat/stand") << c.hour << " " << c.draw;
    rig.wait(1'000);
    EXPECT_EQ(rig.lastPlay(), c.expected) << c.hour << " " << c.draw;
    if (c.expected == "cat/sleep") {
      rig.wait(4 * 60'000 - 1);
      EXPECT_EQ(rig.lastPlay(), "cat/sleep");
      rig.wait(1);
      EXPECT_EQ(rig.lastPlay(), "cat/stand");
    } else {
      EXPECT_TRUE(rig.companion->presenter().isBusy());
      rig.wait(9'900);
      EXPECT_EQ(rig.lastPlay(), "cat/walk");
      rig.wait(200);
      EXPECT_EQ(rig.lastPlay(), "cat/stand");
      EXPECT_GT(rig.mover.moves, 100);
      EXPECT_FALSE(rig.companion->presenter().isBusy());
    }
  }
}

TEST(Companion, ARoamWhileThePanelIsOpenWaitsForTheNextOne) {
  Rig rig({kCat});
  rig.chance.ints = {0, 0, 0};
  rig.companion->petEnter();
  rig.wait(300);
  rig.clipEnds();
  rig.wait(180'000);  // the pointer rests on the pet, the panel open
  EXPECT_EQ(rig.lastPlay(), "cat/stand");
  rig.pointer = QPointF(0, 0);
  rig.companion->petExit();
  rig.wait(1'000);
  EXPECT_EQ(rig.panel.back(), "hide");
  rig.wait(180'000);
  EXPECT_EQ(rig.lastPlay(), "cat/walk");
}

TEST(Companion, APetUnderTheLibraryInUseWalksAsideAndKeepsToItsSide) {
  Rig rig({kCat});
  // The library over the pet (1400..1760): room on its right only, the pet's sides reaching in.
  const QRect library(300, 100, 1200, 800);
  rig.companion->keepClearOf(library);
  rig.time.runPending();
  EXPECT_EQ(rig.lastPlay(), "cat/walk");
  rig.wait(5'000);
  EXPECT_FALSE(rig.walker.isWalking());
  EXPECT_EQ(rig.lastPlay(), "cat/stand");
  EXPECT_EQ(rig.mover.rect.left(), 1500 - int(360 * domain::kEmptySide));
  EXPECT_EQ(rig.mover.rect.top(), 680);
  // Roaming walks stay beside it.
  rig.chance.ints = {0, 0};
  for (int i = 0; i < 4; ++i) {
    rig.wait(360'000);
    EXPECT_GE(rig.mover.rect.left(), 1500 - int(360 * domain::kEmptySide));
  }
  // Without room anywhere the pet stays (the library stands above it); once the user has left
  // the library, walks use the whole line again.
  const int left = rig.mover.rect.left();
  rig.companion->keepClearOf(QRect(0, 0, 1920, 1000));
  rig.time.runPending();
  EXPECT_FALSE(rig.walker.isWalking());
  EXPECT_EQ(rig.mover.rect.left(), left);
  rig.companion->keepClearOf(std::nullopt);
  EXPECT_FALSE(rig.walker.keptClear());
  // A pet being dragged is left where the user holds it.
  rig.companion->dragStarted();
  rig.companion->keepClearOf(library);
  rig.time.runPending();
  EXPECT_FALSE(rig.walker.isWalking());
}

TEST(Companion, HidingDuringAWalkStopsItAndRoamingUntilShown) {
  Rig rig({kCat});
  rig.companion->userAction("walk");
  rig.time.runPending();
  EXPECT_EQ(rig.lastPlay(), "cat/walk");
  rig.wait(1'000);
  ASSERT_TRUE(rig.walker.isWalking());
  rig.companion->setHidden(true);
  rig.time.runPending();
  EXPECT_FALSE(rig.walker.isWalking());
  EXPECT_EQ(rig.lastPlay(), "cat/stand");
  const int moves = rig.mover.moves;
  rig.wait(3'600'000);
  EXPECT_EQ(rig.mover.moves, moves);
  EXPECT_EQ(rig.lastPlay(), "cat/stand");
  rig.companion->setHidden(false);
  rig.wait(180'000);
  EXPECT_EQ(rig.lastPlay(), "cat/walk");

  // Another action stops a walk; the walk's own end then leaves the pet alone.
  rig.companion->userAction("act_cute");
  rig.time.runPending();
  EXPECT_FALSE(rig.walker.isWalking());
  EXPECT_EQ(rig.lastPlay(), "cat/act_cute once");
}

TEST(Companion, SwitchingPetsStopsVoiceAndWalkingAndShowsTheNewPetsStatistics) {
  Rig rig({kCat, kGirl});
  rig.companion->userAction("walk");
  rig.time.runPending();
  ASSERT_TRUE(rig.walker.isWalking());
  rig.voices.heard.clear();
  testing::start(rig.scope, rig.controller.adopt("lily"));
  rig.time.runPending();
  EXPECT_FALSE(rig.walker.isWalking());
  EXPECT_EQ(rig.voices.heard, Strings{"stop"});
  EXPECT_EQ(rig.stats.currentPetId(), "lily");
  EXPECT_EQ(rig.lastPlay(), "lily/stand");

  // With the panel open, the switch's update carries the new pet's own record: the cat's walk
  // counted for the cat only.
  rig.companion->petEnter();
  rig.wait(300);
  ASSERT_EQ(rig.panel.back(), "show 丽丽 at 1400,680");
  EXPECT_EQ(rig.shown->todayInteractions, 0);
  testing::start(rig.scope, rig.controller.adopt("cat"));
  rig.time.runPending();
  EXPECT_EQ(rig.panel.back(), "update 布偶");
  EXPECT_EQ(rig.shown->todayInteractions, 1);
  EXPECT_EQ(rig.shown->satiety, 50);
}

TEST(Companion, RoamingGoesOnWhenAWalkOrANapCannotStart) {
  // A pet without a walk clip, and one whose sleep clip cannot be keyed: each failed roam is
  // followed by another.
  const TestPet sleeper{"cat", "布偶", "cat", {"stand", "sleep", "act_cute"}, {}};
  Rig rig({sleeper});
  rig.chance.doubles = {0.0, 0.99};  // a walk, then a nap
  rig.wait(180'000);
  EXPECT_EQ(rig.lastPlay(), "cat/stand");
  rig.wait(180'000);
  EXPECT_EQ(rig.lastPlay(), "cat/sleep");

  Rig tired({kCat});
  tired.failing.insert("sleep");
  tired.chance.doubles = {0.99, 0.0};  // a nap, then a walk
  tired.wait(180'000);
  EXPECT_EQ(tired.lastPlay(), "cat/stand");
  tired.wait(180'000);
  EXPECT_EQ(tired.lastPlay(), "cat/walk");
}

TEST(Companion, AnActionThatDidNotComeOnScreenSaysNothing) {
  struct Case {
    const char* why;
    bool clipFails, controllerBusy, hiddenMeanwhile;
  };
  for (const auto& c : {Case{"its clip fails", true, false, false},
                        Case{"another clip is being prepared", false, true, false},
                        Case{"hidden while it was prepared", false, false, true}}) {
    Rig rig({kCat});
    rig.voiceStore.choose("cat", "sweet");
    if (c.clipFails) rig.failing.insert("act_cute");
    if (c.controllerBusy) {
      rig.held.insert("feed");
      rig.companion->userAction("feed");
      rig.time.runPending();
    }
    if (c.hiddenMeanwhile) rig.held.insert("act_cute");
    rig.voices.heard.clear();
    rig.companion->userAction("act_cute");
    rig.time.runPending();
    if (c.hiddenMeanwhile) {
      rig.companion->setHidden(true);
      rig.releaseClips();
    }
    for (const auto& heard : rig.voices.heard) EXPECT_EQ(heard, "stop") << c.why;
  }
}

TEST(Companion, ThePanelStaysAwayWhileAWalkIsInFlightEvenAcrossADrag) {
  Rig rig({kCat});
  rig.held.insert("walk");
  rig.companion->userAction("walk");
  rig.time.runPending();
  rig.companion->dragStarted();
  rig.companion->dragEnded();
  EXPECT_TRUE(rig.companion->presenter().isBusy());
  rig.companion->petEnter();
  rig.wait(300);
  EXPECT_TRUE(rig.panel.empty());
  rig.releaseClips();
}

TEST(Companion, AVoiceChoiceThatCannotBeSavedStillTakesEffectAndIsReported) {
  Rig rig({kCat});
  rig.voiceStore.choose("cat", "sweet");
  rig.companion->petEnter();
  rig.wait(300);
  ASSERT_EQ(rig.shown->voiceOn, true);
  std::filesystem::remove(rig.dir / "data" / "voice.json");
  std::filesystem::create_directories(rig.dir / "data" / "voice.json" / "blocked");
  rig.voices.heard.clear();
  EXPECT_THROW(rig.companion->toggleVoice(), std::exception);
  rig.time.runPending();
  EXPECT_EQ(rig.companion->currentVoice(), std::nullopt);
  EXPECT_EQ(rig.voices.heard, Strings{"stop"});
  EXPECT_EQ(rig.shown->voiceOn, false);
  EXPECT_EQ(rig.voiceChanges, Strings{"cat off"});
}

TEST(Companion, HidingEndsANapAndShowingAgainRoams) {
  Rig rig({kCat});
  rig.chance.doubles = {0.99};  // the first roam is a nap
  rig.wait(180'000);
  ASSERT_EQ(rig.lastPlay(), "cat/sleep");
  rig.companion->setHidden(true);
  rig.time.runPending();
  EXPECT_EQ(rig.lastPlay(), "cat/stand");
  rig.companion->setHidden(false);
  rig.wait(180'000);
  EXPECT_EQ(rig.lastPlay(), "cat/walk");

  // A sleep the user asked for has no end of its own and survives hiding.
  rig.companion->userAction("sleep");
  rig.time.runPending();
  rig.companion->setHidden(true);
  rig.time.runPending();
  EXPECT_EQ(rig.lastPlay(), "cat/sleep");
}

TEST(Companion, AfterShutdownNothingHappens) {
  Rig rig({kCat});
  rig.companion->petEnter();
  rig.wait(300);
  rig.clipEnds();
  auto done = testing::start(rig.scope, rig.companion->shutdown());
  rig.time.runPending();
  EXPECT_TRUE(done.isSettled());
  EXPECT_EQ(rig.panel.back(), "hide");
  const auto plays = rig.player.plays;
  rig.companion->userAction("feed");
  rig.companion->petEnter();
  rig.companion->setHidden(true);
  rig.wait(3'600'000);
  EXPECT_EQ(rig.player.plays, plays);

  // A walk whose clip was still being prepared asks for nothing once its clip comes.
  Rig late({kCat});
  late.held.insert("walk");
  late.companion->userAction("walk");
  late.time.runPending();
  testing::start(late.scope, late.companion->shutdown());
  late.releaseClips();
  late.wait(60'000);
  EXPECT_EQ(late.lastPlay(), "cat/walk");
}

}  // namespace
}  // namespace moxie::pet_window
