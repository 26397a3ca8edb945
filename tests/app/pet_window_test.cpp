// The pet window's clip player, controller and screen, with the time and the plugin in the test's
// hands.
#include <set>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "manual_time.h"
#include "pet_window/alpha_clip_player.h"
#include "pet_window/close_policy.h"
#include "pet_window/matte_warmer.h"
#include "pet_window/pet_sync_local.h"
#include "pet_window/pet_window_controller.h"
#include "pet_window/pet_window_screen.h"
#include "pet_window/sized_clips.h"
#include "run.h"
#include "services/matte_cache.h"
#include "services/seen_notices.h"
#include "temp_folder.h"

namespace moxie::pet_window {
namespace {

using engine::EncodableMap;
using engine::EncodableValue;
using platform::Millis;
using platform::Promise;
using testing::ManualTime;
using testing::start;
using testing::TempFolder;
using testing::writeText;

// The clip plugin as the app sees it through its channel: every call is recorded and answered at
// once from a little state of clips.
struct FakePlugin {
  ManualTime time;
  platform::Scope scope{time};
  std::vector<std::string> calls;
  std::map<int64_t, int32_t> frameOf;
  int32_t frameCount = 1;
  int64_t next = 1;
  // Replies to these methods wait in `held` until released; those to `failing` are errors.
  std::set<std::string> holding, failing;
  std::vector<std::pair<Promise<host::MethodReply>, host::MethodReply>> held;

  void releaseHeld() {
    for (auto& [promise, reply] : std::exchange(held, {})) promise.resolve(std::move(reply));
  }

  services::PluginInvoker invoker() {
    return [this](engine::MethodCall call) {
      Promise<host::MethodReply> promise(scope);
      host::MethodReply reply;
      reply.kind = host::MethodReply::Kind::success;
      const auto& arguments = call.arguments->as<EncodableMap>();
      const auto id = [&] { return arguments.at("textureId").as<int64_t>(); };
      if (call.method == "open") {
        const int64_t texture = next++;
        frameOf[texture] = 0;
        calls.push_back("open " + arguments.at("path").as<std::string>());
        reply.value = EncodableMap{{"textureId", texture},
                                   {"width", int32_t(8)},
                                   {"height", int32_t(8)},
                                   {"frameCount", frameCount}};
      } else if (call.method == "play") {
        calls.push_back("play " + std::to_string(id()) +
                        (arguments.at("loop").as<bool>() ? " loop" : " once"));
      } else if (call.method == "dispose") {
        calls.push_back("dispose " + std::to_string(id()));
      } else if (call.method == "currentFrame") {
        reply.value = frameOf[id()];
      } else if (call.method == "seek") {
        const int32_t frame = arguments.at("frame").as<int32_t>();
        calls.push_back("seek " + std::to_string(id()) + " " + std::to_string(frame));
        frameOf[id()] = frame;
        reply.value = frame;
      }
      if (failing.contains(call.method)) {
        reply.kind = host::MethodReply::Kind::error;
        reply.code = "failed";
        reply.message = call.method + " failed";
      }
      if (holding.contains(call.method)) {
        held.emplace_back(promise, std::move(reply));
        return promise.future();
      }
      promise.resolve(std::move(reply));
      return promise.future();
    };
  }
  AlphaClipPlayer::Open opener() {
    return [plugin = invoker()](std::filesystem::path file) {
      return services::ClipveilController::open(plugin, file.string());
    };
  }
};

TEST(AlphaClipPlayer, TheOldClipGoesOnlyOnceTheNewOneWasDrawn) {
  FakePlugin plugin;
  AlphaClipPlayer player(plugin.scope, plugin.opener());
  std::optional<Promise<void>> drawn;
  player.setNextFrameDrawn([&] {
    drawn.emplace(plugin.scope);
    return drawn->future();
  });
  start(plugin.scope, player.play("a", true, {}));
  drawn->resolve();
  plugin.time.runPending();
  EXPECT_EQ(plugin.calls, (std::vector<std::string>{"open a", "play 1 loop"}));

  auto switching = start(plugin.scope, player.play("b", true, {}));
  plugin.time.runPending();
  EXPECT_EQ(player.current().value()->textureId(), 2);  // the new clip is on screen...
  EXPECT_EQ(plugin.calls.back(), "open b");             // ...and the old one still exists
  drawn->resolve();
  plugin.time.runPending();
  EXPECT_TRUE(switching.isSettled());
  EXPECT_EQ(plugin.calls, (std::vector<std::string>{"open a", "play 1 loop", "open b", "dispose 1",
                                                    "play 2 loop"}));

  // Never drawn: the old clip goes after half a second all the same.
  start(plugin.scope, player.play("c", true, {}));
  plugin.time.advance(Millis(499));
  EXPECT_EQ(plugin.calls.back(), "open c");
  plugin.time.advance(Millis(1));
  EXPECT_EQ(plugin.calls.back(), "play 3 loop");
  EXPECT_EQ(plugin.calls.end()[-2], "dispose 2");
}

TEST(AlphaClipPlayer, TheEndWatchFiresOnceAndAnotherPlayCancelsIt) {
  FakePlugin plugin;
  AlphaClipPlayer player(plugin.scope, plugin.opener());
  // A clip of one frame played once ends at the first tick: frame 0 ≥ 1 − 1.
  int ended = 0;
  start(plugin.scope, player.play("one", false, [&] { ++ended; }));
  plugin.time.advance(Millis(99));
  EXPECT_EQ(ended, 0);
  plugin.time.advance(Millis(1));
  EXPECT_EQ(ended, 1);
  plugin.time.advance(Millis(1000));
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(plugin.time.pendingCount(), 0u);

  // A 48-frame clip watched; another play before its end: its onEnd never comes.
  plugin.frameCount = 48;
  int firstEnded = 0;
  start(plugin.scope, player.play("long", false, [&] { ++firstEnded; }));
  plugin.time.advance(Millis(300));
  start(plugin.scope, player.play("next", true, {}));
  plugin.frameOf[2] = 47;
  plugin.time.advance(Millis(1000));
  EXPECT_EQ(firstEnded, 0);
}

// A clip that cannot be opened leaves the one on screen as it was, its end still watched.
TEST(AlphaClipPlayer, AClipThatCannotBeOpenedLeavesTheOneOnScreenWatched) {
  FakePlugin plugin;
  plugin.frameCount = 48;
  AlphaClipPlayer player(plugin.scope,
                         [open = plugin.opener()](std::filesystem::path file)
                             -> QCoro::Task<std::shared_ptr<AlphaClipPlayer::Controller>> {
                           if (file == "broken")
                             throw services::PlatformError("open_failed", file.string());
                           co_return co_await open(file);
                         });
  int ended = 0;
  start(plugin.scope, player.play("feed", false, [&] { ++ended; }));
  plugin.time.advance(Millis(150));
  auto failing = start(plugin.scope, player.play("broken", true, {}));
  plugin.time.runPending();
  EXPECT_THROW(failing.result(), services::PlatformError);
  plugin.frameOf[1] = 47;
  plugin.time.advance(Millis(1000));
  EXPECT_EQ(ended, 1);
}

TEST(AlphaClipPlayer, DisposeWhileIdleSendsNothing) {
  FakePlugin plugin;
  AlphaClipPlayer player(plugin.scope, plugin.opener());
  start(plugin.scope, player.dispose());
  plugin.time.runPending();
  EXPECT_TRUE(plugin.calls.empty());
  start(plugin.scope, player.play("a", true, {}));
  start(plugin.scope, player.dispose());
  plugin.time.advance(Millis(600));
  EXPECT_EQ(plugin.calls.back(), "dispose 1");
  EXPECT_EQ(player.current().value(), nullptr);
}

// A pet folder that is complete on disk: its definition, a clip per action and a cover.
void writePet(const std::filesystem::path& folder, const std::string& id,
              const std::vector<std::string>& actions) {
  std::string list;
  for (const auto& action : actions) list += (list.empty() ? "\"" : ", \"") + action + "\"";
  writeText(folder / "pet.json", R"({"schema": 1, "id": ")" + id +
                                     R"(", "name": "x", "species": "cat", "origin": "builtin",)"
                                     R"( "cover": "cover.png", "actions": [)" +
                                     list + "]}");
  for (const auto& action : actions) writeText(folder / (action + ".mp4"), id + " " + action);
  writeText(folder / "cover.png", "");
}

// What the controller asks of the clip player, recorded; a play can be made to fail.
struct FakePlayer final : ClipPlayer {
  std::vector<std::string> plays;
  std::function<void()> onEnd;
  bool fail = false;
  QCoro::Task<> play(std::filesystem::path file, bool loop, std::function<void()> end) override {
    if (fail) throw std::runtime_error("open_failed");
    plays.push_back(file.parent_path().filename().string() + "/" + file.stem().string() +
                    (loop ? " loop" : " once"));
    onEnd = std::move(end);
    co_return;
  }
  QCoro::Task<> dispose() override { co_return; }
};

struct Controller {
  TempFolder dir;
  ManualTime time;
  platform::Scope scope{time};
  services::PetLibrary library{dir / "builtin", dir / "user"};
  services::SettingsStore settings{dir / "data"};
  FakePlayer player;
  std::vector<std::string> switches;
  std::vector<domain::LibraryState> pushed;
  // Clips whose matte file never comes.
  std::set<std::string> hanging;
  std::vector<Promise<std::filesystem::path>> hung;
  std::unique_ptr<PetWindowController> controller;

  Controller() {
    writePet(dir / "builtin" / "cat", "cat", {"stand", "walk", "dance"});
    writePet(dir / "builtin" / "dog", "dog", {"stand", "feed"});
    writePet(dir / "builtin" / "fox", "fox", {"stand"});
    make();
  }
  void make() {
    controller = std::make_unique<PetWindowController>(
        scope,
        PetWindowController::Dependencies{
            .ensureMatte =
                [this](std::filesystem::path clip) -> QCoro::Task<std::filesystem::path> {
              const auto name = clip.parent_path().filename().string() + "/" + clip.stem().string();
              if (hanging.contains(name)) {
                Promise<std::filesystem::path> never(scope);
                hung.push_back(never);
                co_return co_await never.future();
              }
              co_return clip.parent_path() / (clip.stem().string() + ".moxmat");
            },
            .library = library,
            .onSwitch = [this](const std::string& id,
                               bool isNew) { switches.push_back(id + (isNew ? " new" : "")); },
            .player = player,
            .onState = [this](domain::LibraryState state) -> QCoro::Task<> {
              pushed.push_back(std::move(state));
              co_return;
            },
            .settings = settings});
  }
  template <typename T>
  T run(QCoro::Task<T> task) {
    auto future = start(scope, std::move(task));
    time.runPending();
    return future.result();
  }
};

TEST(PetWindowController, BootReplacesAGoneCurrentPetWithTheFirstCompleteAdoptedOne) {
  Controller c;
  std::filesystem::remove_all(c.dir / "builtin" / "cat");
  std::filesystem::remove(c.dir / "builtin" / "dog" / "feed.mp4");  // adopted, incomplete
  c.settings.save(domain::LibraryState("cat", {"cat", "dog", "fox"}));
  c.run(c.controller->boot());
  EXPECT_EQ(c.controller->state(), domain::LibraryState("fox", {"cat", "dog", "fox"}));
  EXPECT_EQ(c.settings.load(), domain::LibraryState("fox", {"cat", "dog", "fox"}));  // persisted
  EXPECT_EQ(c.player.plays, std::vector<std::string>{"fox/stand loop"});
  EXPECT_EQ(c.controller->currentAction(), "stand");
  ASSERT_EQ(c.pushed.size(), 1u);

  // With none complete, there is no current pet and nothing plays.
  Controller none;
  std::filesystem::remove_all(none.dir / "builtin" / "cat");
  none.settings.save(domain::LibraryState("cat", {"cat"}));
  none.run(none.controller->boot());
  EXPECT_EQ(none.controller->state(), domain::LibraryState(std::nullopt, {"cat"}));
  EXPECT_TRUE(none.player.plays.empty());
}

TEST(PetWindowController, PlayActionRules) {
  Controller c;
  c.settings.save(domain::LibraryState("cat", {"cat"}));
  c.run(c.controller->boot());
  c.run(c.controller->playAction("walk"));
  c.run(c.controller->playAction("walk"));  // a looping action already shown: nothing
  c.run(c.controller->playAction("dance"));
  c.run(c.controller->playAction("dance"));  // a one-shot plays again
  c.run(c.controller->playAction("feed"));   // not one of this pet's actions
  EXPECT_EQ(c.player.plays, (std::vector<std::string>{"cat/stand loop", "cat/walk loop",
                                                      "cat/dance once", "cat/dance once"}));
  // The one-shot's end brings the pet back to standing.
  ASSERT_TRUE(c.player.onEnd);
  c.player.onEnd();
  c.time.runPending();
  EXPECT_EQ(c.player.plays.back(), "cat/stand loop");
  EXPECT_EQ(c.controller->currentAction(), "stand");

  // A failed play sets the caption with the action's label; the log says why, once.
  c.player.fail = true;
  testing::LogCapture log;
  c.run(c.controller->playAction("walk"));
  EXPECT_EQ(c.controller->errorText(), "「行走」准备失败");
  EXPECT_EQ(c.controller->currentAction(), "stand");
  c.run(c.controller->playAction("walk"));
  const auto lines = log.on("moxie.pet_window");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("preparing cat walk failed: ", 0), 0u) << lines[0];
  c.player.fail = false;
  c.run(c.controller->playAction("walk"));
  EXPECT_EQ(c.controller->errorText(), std::nullopt);
}

// A preparation that hangs is given up after 55 s, and its result, should it come, is not played.
TEST(PetWindowController, AHangingPreparationIsAbandonedAfter55Seconds) {
  Controller c;
  c.settings.save(domain::LibraryState("cat", {"cat"}));
  c.run(c.controller->boot());
  c.hanging.insert("cat/dance");
  auto dancing = start(c.scope, c.controller->playAction("dance"));
  c.time.advance(Millis(1));
  EXPECT_TRUE(c.controller->busy());
  c.run(c.controller->playAction("walk"));  // dropped while busy
  c.time.advance(Millis(54'998));
  EXPECT_FALSE(dancing.isSettled());
  c.time.advance(Millis(1));
  ASSERT_TRUE(dancing.isSettled());
  EXPECT_FALSE(c.controller->busy());
  EXPECT_EQ(c.controller->errorText(), "「跳舞」准备失败");
  c.hung.front().resolve("late.moxmat");
  c.time.runPending();
  EXPECT_EQ(c.player.plays, std::vector<std::string>{"cat/stand loop"});
}

TEST(PetWindowController, AdoptionCodesAndItsSteps) {
  Controller c;
  c.settings.save(domain::LibraryState("cat", {"cat"}));
  c.run(c.controller->boot());
  c.pushed.clear();
  const auto codeOf = [&](const std::string& id) -> std::string {
    try {
      c.run(c.controller->adopt(id));
      return "ok";
    } catch (const AdoptError& error) {
      return error.code();
    }
  };
  EXPECT_EQ(codeOf("wolf"), "unknown_pet");
  std::filesystem::remove(c.dir / "builtin" / "fox" / "cover.png");
  EXPECT_EQ(codeOf("fox"), "missing_assets");
  // The current pet while idle: the state is only pushed again.
  EXPECT_EQ(codeOf("cat"), "ok");
  EXPECT_EQ(c.pushed.size(), 1u);
  EXPECT_TRUE(c.switches.empty());

  // A new pet: preparing is pushed, then the adopted state.
  c.pushed.clear();
  EXPECT_EQ(codeOf("dog"), "ok");
  ASSERT_EQ(c.pushed.size(), 2u);
  EXPECT_EQ(c.pushed[0].preparingPetId(), "dog");
  EXPECT_EQ(c.pushed[1], domain::LibraryState("dog", {"cat", "dog"}));
  EXPECT_EQ(c.switches, std::vector<std::string>{"dog new"});
  EXPECT_EQ(c.settings.load(), domain::LibraryState("dog", {"cat", "dog"}));

  // While one adoption prepares, another is refused.
  c.hanging.insert("cat/stand");
  auto preparing = start(c.scope, c.controller->adopt("cat"));
  c.time.runPending();
  EXPECT_EQ(c.controller->state().preparingPetId(), "cat");
  EXPECT_EQ(codeOf("dog"), "busy");
  c.time.advance(PetWindowController::kPrepareLimit);
  try {
    preparing.result();
    ADD_FAILURE() << "adopted";
  } catch (const AdoptError& error) {
    EXPECT_EQ(error.code(), "prepare_failed");
  }
  // The previous pet stays, and the main window hears that nothing is preparing any more.
  EXPECT_EQ(c.controller->state(), domain::LibraryState("dog", {"cat", "dog"}));
  EXPECT_EQ(c.pushed.back().preparingPetId(), std::nullopt);
  EXPECT_FALSE(c.controller->busy());
}

// Whether an adoption that reaches the time limit while its clip is being put up (a hidden window
// never draws it) succeeds or is given up, the pet on screen is the current pet.
TEST(PetWindowController, AnAdoptionAtTheTimeLimitShowsTheCurrentPet) {
  Controller c;
  c.settings.save(domain::LibraryState("cat", {"cat"}));
  FakePlugin plugin;
  AlphaClipPlayer player(plugin.scope, plugin.opener());
  std::vector<Promise<void>> neverDrawn;
  player.setNextFrameDrawn([&] {
    neverDrawn.emplace_back(plugin.scope);
    return neverDrawn.back().future();
  });
  PetWindowController controller(
      plugin.scope,
      {.ensureMatte = [&](std::filesystem::path clip) -> QCoro::Task<std::filesystem::path> {
         if (clip.parent_path().filename() == "dog")
           co_await platform::sleepFor(plugin.scope, Millis(54'800));
         co_return clip.parent_path() / (clip.stem().string() + ".moxmat");
       },
       .library = c.library,
       .onSwitch = {},
       .player = player,
       .onState = [](domain::LibraryState) -> QCoro::Task<> { co_return; },
       .settings = c.settings});
  start(plugin.scope, controller.boot());
  plugin.time.advance(Millis(600));
  auto adopting = start(plugin.scope, controller.adopt("dog"));
  plugin.time.advance(Millis(60'000));
  ASSERT_TRUE(adopting.isSettled());
  std::vector<std::filesystem::path> opened;  // by texture id, from 1
  for (const auto& call : plugin.calls)
    if (call.rfind("open ", 0) == 0) opened.emplace_back(call.substr(5));
  const auto& onScreen = opened.at(size_t(player.current().value()->textureId() - 1));
  EXPECT_EQ(onScreen.parent_path().filename(), controller.state().currentPetId());
}

// A one-shot whose last frame comes while another action is being prepared, and that preparation
// then fails: the pet still goes back to standing instead of keeping the one-shot's last frame.
TEST(PetWindowController, AOneShotEndingDuringAFailedPreparationStillReturnsToStanding) {
  Controller c;
  c.settings.save(domain::LibraryState("cat", {"cat"}));
  FakePlugin plugin;
  plugin.frameCount = 48;
  AlphaClipPlayer player(plugin.scope, plugin.opener());
  PetWindowController controller(
      plugin.scope,
      {.ensureMatte = [&](std::filesystem::path clip) -> QCoro::Task<std::filesystem::path> {
         if (clip.stem() == "walk") {
           co_await platform::sleepFor(plugin.scope, Millis(1000));
           throw std::runtime_error("prepare_failed");
         }
         co_return clip.parent_path() / (clip.stem().string() + ".moxmat");
       },
       .library = c.library,
       .onSwitch = {},
       .player = player,
       .onState = [](domain::LibraryState) -> QCoro::Task<> { co_return; },
       .settings = c.settings});
  start(plugin.scope, controller.boot());
  plugin.time.advance(Millis(10));
  start(plugin.scope, controller.playAction("dance"));
  plugin.time.advance(Millis(10));
  ASSERT_EQ(plugin.calls.back(), "play 2 once");
  start(plugin.scope, controller.playAction("walk"));
  plugin.frameOf[2] = 47;  // the dance reaches its last frame while the walk prepares
  plugin.time.advance(Millis(5000));
  EXPECT_EQ(controller.currentAction(), "stand");
  EXPECT_EQ(plugin.calls.back(), "play 3 loop");
}

// The pet adopted while the warmer builds for the old one gets its own clips built ahead too.
TEST(MatteWarmer, APetAdoptedWhileTheOldOneWarmsIsWarmedToo) {
  Controller c;
  c.settings.save(domain::LibraryState("cat", {"cat"}));
  std::vector<std::string> built;
  std::vector<Promise<void>> gates;
  services::MatteCache cache(
      c.scope, c.dir / "cache",
      [&](std::filesystem::path source, std::filesystem::path destination) -> QCoro::Task<> {
        built.push_back(source.parent_path().filename().string() + "/" + source.stem().string());
        gates.emplace_back(c.scope);
        co_await gates.back().future();
        writeText(destination, std::string("MOXMAT1\0", 8));
      });
  MatteWarmer warmer(c.scope, *c.controller, cache);
  const auto releaseAll = [&] {
    for (auto& gate : std::exchange(gates, {})) gate.resolve();
    c.time.runPending();
  };
  c.run(c.controller->boot());
  c.time.advance(MatteWarmer::kSettle);
  ASSERT_EQ(built, std::vector<std::string>{"cat/stand"});
  c.run(c.controller->adopt("dog"));
  releaseAll();  // the cat's build ends; the warmer moves on to the dog
  for (int i = 0; i < 4; ++i) {
    c.time.advance(MatteWarmer::kSettle);
    releaseAll();
  }
  EXPECT_EQ(built, (std::vector<std::string>{"cat/stand", "dog/stand", "dog/feed"}));
  c.scope.close();
}

// Copies at the size shown: used once cached, made in the background meanwhile, taking over the
// looping clip on screen where it stands, and following the pet's size.
TEST(SizedClips, CopiesAtTheSizeShownTakeOverTheLoopingClipOnScreen) {
  FakePlugin plugin;
  plugin.frameCount = 48;
  TempFolder dir;
  for (const char* action : {"stand", "feed"})
    writeText(dir / (std::string(action) + ".mp4"), action);
  std::vector<std::string> made;
  std::vector<Promise<void>> gates;
  services::MatteCache cache(
      plugin.scope, dir / "cache",
      [&](std::filesystem::path, std::filesystem::path destination) -> QCoro::Task<> {
        writeText(destination, std::string("MOXMAT1\0", 8));
        co_return;
      },
      [&](std::filesystem::path matte, std::filesystem::path destination,
          int edge) -> QCoro::Task<> {
        made.push_back(matte.filename().string() + " at " + std::to_string(edge));
        gates.emplace_back(plugin.scope);
        co_await gates.back().future();
        writeText(destination, std::string("MOXMAT1\0", 8));
      });
  AlphaClipPlayer player(plugin.scope, plugin.opener());
  int edge = 360;
  SizedClips sized({.cache = cache, .player = player, .edge = [&] { return edge; }});
  const auto play = [&](const char* action, bool loop) {
    auto file = start(plugin.scope, sized.ensure(dir / (std::string(action) + ".mp4")));
    plugin.time.runPending();
    start(plugin.scope, player.play(file.result(), loop, {}));
    plugin.time.runPending();
    return file.result();
  };
  const auto release = [&] {
    for (auto& gate : std::exchange(gates, {})) gate.resolve();
    plugin.time.runPending();
  };
  const auto standKey = services::MatteCache::keyOf(dir / "stand.mp4");
  const auto copyOf = [&](int at) {
    return cache.cachedFileOf(services::MatteCache::sizedKeyOf(standKey, at));
  };

  // No copy yet: the matte file plays while the copy is made, which then takes over at frame 17.
  EXPECT_EQ(play("stand", true), cache.cachedFileOf(standKey));
  ASSERT_EQ(made.size(), 1u);
  plugin.frameOf[1] = 17;
  release();
  EXPECT_EQ(player.currentFile(), copyOf(360));
  EXPECT_EQ(std::vector<std::string>(plugin.calls.end() - 4, plugin.calls.end()),
            (std::vector<std::string>{"open " + copyOf(360).string(), "seek 2 17", "dispose 1",
                                      "play 2 loop"}));
  // Played again, the copy comes at once.
  EXPECT_EQ(play("stand", true), copyOf(360));
  EXPECT_EQ(made, std::vector<std::string>{standKey + ".moxmat at 360"});

  // Another size: back to the matte file, then its own copy.
  edge = 270;
  sized.edgeChanged();
  plugin.time.runPending();
  EXPECT_EQ(player.currentFile(), cache.cachedFileOf(standKey));
  release();
  EXPECT_EQ(player.currentFile(), copyOf(270));
  edge = 360;
  sized.edgeChanged();
  plugin.time.runPending();
  EXPECT_EQ(player.currentFile(), copyOf(360));  // already made: straight to it

  // A clip played once keeps its file; a copy that lands after another clip took over stays aside.
  const auto feed = play("feed", false);
  release();
  EXPECT_EQ(player.currentFile(), feed);
  edge = 200;
  play("stand", true);
  play("stand", true);
  const auto before = plugin.calls.size();
  play("feed", false);
  release();
  EXPECT_EQ(player.currentFile(), feed);
  EXPECT_EQ(std::count_if(plugin.calls.begin() + std::ptrdiff_t(before), plugin.calls.end(),
                          [](const std::string& call) { return call.starts_with("seek"); }),
            0);
  plugin.scope.close();
}

// A looping "stand" clip on screen from its matte file, its copies made only when the test opens
// their gates.
struct SizedStand {
  FakePlugin plugin;
  TempFolder dir;
  std::vector<Promise<void>> gates;
  services::MatteCache cache{
      plugin.scope, dir / "cache",
      [](std::filesystem::path, std::filesystem::path destination) -> QCoro::Task<> {
        writeText(destination, std::string("MOXMAT1\0", 8));
        co_return;
      },
      [this](std::filesystem::path, std::filesystem::path destination, int) -> QCoro::Task<> {
        gates.emplace_back(plugin.scope);
        co_await gates.back().future();
        writeText(destination, std::string("MOXMAT1\0", 8));
      }};
  AlphaClipPlayer player{plugin.scope, plugin.opener()};
  int edge = 360;
  SizedClips sized{{.cache = cache, .player = player, .edge = [this] { return edge; }}};

  SizedStand() {
    plugin.frameCount = 48;
    writeText(dir / "stand.mp4", "stand");
    auto file = start(plugin.scope, sized.ensure(dir / "stand.mp4"));
    plugin.time.runPending();
    start(plugin.scope, player.play(file.result(), true, {}));
    plugin.time.runPending();
  }
  ~SizedStand() { plugin.scope.close(); }
  std::filesystem::path copyOf(int at) const {
    return cache.cachedFileOf(
        services::MatteCache::sizedKeyOf(services::MatteCache::keyOf(dir / "stand.mp4"), at));
  }
  void openGates() {
    for (auto& gate : std::exchange(gates, {})) gate.resolve();
    plugin.time.runPending();
  }
};

// The pet is resized while the copy at the old size is taking over, to a size whose copy exists:
// the pet ends on the copy of the size it is shown at.
TEST(SizedClips, AResizeDuringATakeOverEndsOnTheCopyOfTheNewSize) {
  SizedStand s;
  writeText(s.copyOf(270), std::string("MOXMAT1\0", 8));  // made on an earlier run
  s.plugin.holding = {"open"};
  s.openGates();  // the 360 copy lands; its takeover opens it
  s.edge = 270;
  s.sized.edgeChanged();
  s.plugin.time.runPending();
  s.plugin.holding.clear();
  s.plugin.releaseHeld();
  s.plugin.time.runPending();
  s.openGates();
  EXPECT_EQ(s.player.currentFile(), s.copyOf(270));
}

// A copy whose takeover fails after it was opened is disposed of, not left open in the plugin.
TEST(AlphaClipPlayer, AReplacementThatFailsAfterOpeningIsDisposed) {
  SizedStand s;
  s.plugin.failing = {"seek"};
  s.openGates();
  EXPECT_NE(s.player.currentFile(), s.copyOf(360));  // the matte file plays on
  const auto& calls = s.plugin.calls;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open " + s.copyOf(360).string()), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "dispose 2"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "dispose 1"), 0);
}

TEST(PetWindowController, ASyncedStateKeepsOnlyItsOwnAdoptedPetsBesidesTheCurrentOne) {
  Controller c;
  c.settings.save(domain::LibraryState("cat", {"cat", "dog", "fox"}));
  c.run(c.controller->boot());
  // The server knows fox and a pet this machine does not have; it names no current pet.
  c.run(c.controller->applySynced(domain::LibraryState(std::nullopt, {"fox", "owl"})));
  EXPECT_EQ(c.controller->state(), domain::LibraryState("cat", {"fox", "owl", "cat"}));
  EXPECT_EQ(c.settings.load(), domain::LibraryState("cat", {"fox", "owl", "cat"}));
  // A synced current pet that can be shown is adopted, without telling anyone it was the user.
  c.run(c.controller->applySynced(domain::LibraryState("dog", {"dog"})));
  EXPECT_EQ(c.controller->state(), domain::LibraryState("dog", {"dog"}));
  EXPECT_TRUE(c.switches.empty());
  EXPECT_EQ(c.player.plays.back(), "dog/stand loop");
}

// What synchronisation reads of the pet window: a notice seen is a change to send once; the seen
// notices the server's choices bring are no edit, and the next unrelated notification of the
// controller (it tells of every action shown) does not take them for one either.
TEST(PetSyncLocal, ASeenNoticeIsOneChangeAndTheServersAreNone) {
  Controller c;
  c.run(c.controller->boot());
  services::StatsStore statsStore(c.dir / "data");
  services::StatsKeeper stats(statsStore, {}, c.time);
  services::VoiceStore voices(c.dir / "data");
  services::SeenNotices seen(c.dir / "data");
  PetSyncLocal local(*c.controller, stats, voices, seen, {});
  int changes = 0;
  local.watchSettings([&changes] { ++changes; });

  local.readySeen("custom-1-aa");
  local.readySeen("custom-1-aa");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(services::SeenNotices(c.dir / "data").readyPetIds(),
            std::vector<std::string>{"custom-1-aa"});

  c.run(local.applySettings({"dog", {"dog"}, {"custom-2-bb"}}));
  const int applying = changes;  // what the sync service ignores while it applies
  EXPECT_EQ(local.settings(),
            (domain::SyncSettings{"dog", {"dog"}, {"custom-1-aa", "custom-2-bb"}}));
  c.controller->rescan();
  c.run(c.controller->playAction("feed"));
  EXPECT_EQ(changes, applying);
}

// Closing the library: nothing with a pet; the end without one; while the first pet is being
// prepared, a watch that opens the library again only should the preparation fail.
TEST(ClosePolicy, QuitsWithoutAPetWaitsForAPreparationAndReopensAfterItFails) {
  struct Case {
    const char* what;
    bool withPet, preparing, preparationFails;
    int quits, reopens;
  };
  for (const auto& k :
       {Case{"a pet", true, false, false, 0, 0}, Case{"no pet", false, false, false, 1, 0},
        Case{"preparing, then a pet", false, true, false, 0, 0},
        Case{"preparing, then a failure", false, true, true, 0, 1}}) {
    Controller c;
    if (k.withPet) c.settings.save(domain::LibraryState("cat", {"cat"}));
    c.run(c.controller->boot());
    int quits = 0, reopens = 0;
    ClosePolicy policy({.controller = *c.controller,
                        .quit = [&]() -> QCoro::Task<> {
                          ++quits;
                          co_return;
                        },
                        .openLibrary = [&]() -> QCoro::Task<> {
                          ++reopens;
                          co_return;
                        }});
    if (k.preparing) {
      c.hanging.insert("dog/stand");
      start(c.scope, c.controller->adopt("dog"));
      c.time.runPending();
    }
    c.run(policy.libraryClosing());
    if (k.preparing) c.run(policy.libraryClosing());  // closed again meanwhile: still one watch
    EXPECT_EQ(policy.watching(), k.preparing) << k.what;
    if (k.preparing) {
      if (k.preparationFails)
        c.hung.back().reject(std::make_exception_ptr(std::runtime_error("no clip")));
      else
        c.hung.back().resolve(c.dir / "dog" / "stand.moxmat");
      c.time.runPending();
      EXPECT_FALSE(policy.watching()) << k.what;
    }
    EXPECT_EQ(quits, k.quits) << k.what;
    EXPECT_EQ(reopens, k.reopens) << k.what;
  }
}

TEST(PetWindowController, ASettingsFileThatCannotBeWrittenIsLoggedAndTheStateKept) {
  Controller c;
  c.settings.save(domain::LibraryState("cat", {"cat"}));
  c.run(c.controller->boot());
  // The settings file's place becomes a folder with something in it: saving fails.
  std::filesystem::remove(c.dir / "data" / "settings.json");
  writeText(c.dir / "data" / "settings.json" / "x", "");
  testing::LogCapture logs;
  c.run(c.controller->adopt("dog"));
  EXPECT_EQ(c.controller->state().currentPetId(), "dog");
  std::vector<std::string> lines;
  for (const auto& line : logs.on("moxie.pet_window"))
    if (!line.starts_with("showing ")) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("settings save failed: ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace moxie::pet_window

namespace moxie::pet_window {
namespace {

// Choosing a smaller pet keeps it standing on the same line, centred on the same point, and the
// choice is kept; placing with an offset draws the pet there at the size's side.
TEST(PetWindowScreen, ResizesAroundTheSameFootAndPlacesWithAnOffset) {
  Controller c;
  FakePlugin plugin;
  AlphaClipPlayer player(plugin.scope, plugin.opener());
  host::TextureRegistrar textures;
  services::PetSizeStore sizes(c.dir / "data");
  domain::Observable<bool> mirrored(false);
  domain::Observable<std::optional<std::string>> bubble;
  // Declared after what the screen watches, so that it goes first, as in the pet window.
  QWidget window;
  window.setGeometry(100, 100, 360, 360);
  window.show();
  platform::QtWindowMover mover(window);
  ClickThrough clickThrough(
      {.scheduler = plugin.scope,
       .window = [] { return nullptr; },
       .opaqueAt = [](double, double) -> QCoro::Task<bool> { co_return false; },
       .mirrored = [] { return false; },
       .active = [] { return true; },
       .onEnter = {},
       .onExit = {}});
  struct StillPointer final : platform::DragPointer {
    QPointF position() override { return {}; }
    bool primaryDown() override { return false; }
  } pointer;
  PetDragger dragger(plugin.scope, mover, pointer);
  WalkDriver walker({.scope = plugin.scope,
                     .clock = plugin.time,
                     .mover = mover,
                     .displays = [] { return std::vector<domain::Display>{}; },
                     .petFacing = [] { return domain::Facing::right; }});
  QRect resizedAt;
  // Goes before the parts it uses, whichever way the test ends.
  std::unique_ptr<PetWindowScreen> screen(
      new PetWindowScreen({.window = window,
                           .scope = plugin.scope,
                           .textures = textures,
                           .player = player,
                           .controller = *c.controller,
                           .mover = mover,
                           .sizes = sizes,
                           .size = domain::PetSize::large,
                           .mirrored = mirrored,
                           .bubbleText = bubble,
                           .clickThrough = clickThrough,
                           .dragger = dragger,
                           .walker = walker,
                           .onDragStarted = {},
                           .onDragEnded = {},
                           .onMenu = {},
                           .onResized = [&] { resizedAt = window.geometry(); }}));
  EXPECT_EQ(screen->geometry(), window.rect());
  screen->resize(domain::PetSize::small);
  EXPECT_EQ(window.geometry(), QRect(180, 260, 200, 200));
  EXPECT_EQ(resizedAt, window.geometry()) << "the place kept is the one after resizing";
  EXPECT_EQ(screen->geometry(), window.rect());
  EXPECT_EQ(sizes.load(), domain::PetSize::small);

  // A clip on screen: it fills the window, or sits at the offset with the size's side.
  start(plugin.scope, player.play("a", true, {}));
  plugin.time.advance(Millis(600));
  auto* view = screen->findChild<ClipveilView*>();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->geometry(), QRect(0, 0, 200, 200));
  screen->place(QRect(120, 100, 360, 360), QPoint(60, 160));
  EXPECT_EQ(window.geometry(), QRect(120, 100, 360, 360));
  EXPECT_EQ(view->geometry(), QRect(60, 160, 200, 200));
  mirrored.set(true);
  EXPECT_TRUE(view->isMirrored());

  // The bubble is the layer above the pet: the clip view never covers it. It shows its whole
  // text, and wraps only what is wider than the pet.
  screen->place(QRect(120, 100, 360, 360), std::nullopt);
  bubble.set(std::string("我饿了，想吃饭~"));
  screen->grab();
  const QWidgetList layers = screen->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  ASSERT_FALSE(screen->layerAbove()->isHidden());
  EXPECT_LT(layers.indexOf(view), layers.indexOf(screen->layerAbove()));
  const QRect oneLine = screen->bubbleRect();
  EXPECT_GT(oneLine.width(), 100);
  EXPECT_LT(oneLine.width(), 352);
  std::string longer;
  for (int i = 0; i < 30; ++i) longer += "饿";
  bubble.set(longer);
  screen->grab();
  EXPECT_LE(screen->bubbleRect().width(), 352);
  EXPECT_GT(screen->bubbleRect().height(), oneLine.height()) << "wrapped, not cut";
  bubble.set(std::nullopt);
  EXPECT_TRUE(screen->layerAbove()->isHidden());

  // A clip that cannot be prepared leaves only the caption: it catches the pointer, so the pet
  // menu can still be opened there; the rest lets clicks through.
  EXPECT_FALSE(screen->captionAt(0.5, 0.95));
  c.settings.save(domain::LibraryState("cat", {"cat"}));
  c.run(c.controller->boot());
  c.player.fail = true;
  c.run(c.controller->playAction("walk"));
  ASSERT_TRUE(c.controller->errorText());
  screen->grab();
  EXPECT_TRUE(screen->captionAt(0.5, 0.95));
  EXPECT_FALSE(screen->captionAt(0.5, 0.3));
  EXPECT_FALSE(screen->captionAt(0.02, 0.95));
}

}  // namespace
}  // namespace moxie::pet_window
