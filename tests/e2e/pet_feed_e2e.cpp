// The pet window's own pieces on a real desktop with 布偶: it boots standing, plays "feed" (keyed
// on first use by the real plugin), and returns to "stand" by itself when the clip has ended.
//
//   pet_feed_e2e BUILTIN_PETS WORK_DIR
//
// Exits 0 when it did, 1 otherwise, 77 without a display.
#include <cstdio>
#include <filesystem>

#include <QApplication>
#include <QPointer>
#include <QTimer>

#include "clipveil/clipveil_plugin_c_api.h"
#include "moxie/platform/async.h"
#include "moxie/platform/multi_window.h"
#include "moxie/platform/window_mover.h"
#include "pet_window/alpha_clip_player.h"
#include "pet_window/pet_window_controller.h"
#include "pet_window/pet_window_screen.h"
#include "services/clipveil_client.h"
#include "services/matte_cache.h"

namespace {

namespace fs = std::filesystem;
using namespace moxie;
using platform::HostWindow;

// Resolves when `done` holds after a change of the controller.
platform::Future<void> until(pet_window::PetWindowController& controller,
                             const platform::Scope& scope, std::function<bool()> done) {
  platform::Promise<void> reached(scope);
  auto subscription = std::make_shared<uint64_t>();
  *subscription = controller.subscribe([&controller, reached, subscription, done] {
    if (!done()) return;
    controller.unsubscribe(*subscription);
    reached.resolve();
  });
  return reached.future();
}

QCoro::Task<> feed(HostWindow& window, fs::path pets, fs::path work) {
  auto& scope = window.scope();
  const auto plugin = [&window](engine::MethodCall call) {
    return platform::invokePlugin(window, services::kClipveilChannel, std::move(call));
  };
  services::MatteCache cache(scope, work / "matte-cache" / "v1",
                             [plugin](fs::path source, fs::path destination) -> QCoro::Task<> {
                               co_await services::clipveil::prepare(plugin, source.string(),
                                                                    destination.string());
                             });
  pet_window::AlphaClipPlayer player(scope, [plugin](fs::path file) {
    return services::ClipveilController::open(plugin, file.string());
  });
  services::PetLibrary library(pets, work / "pets");
  services::SettingsStore settings(work);
  settings.save(domain::LibraryState("builtin-ragdoll", {"builtin-ragdoll"}));
  pet_window::PetWindowController controller(
      scope, {.ensureMatte = [&cache](fs::path clip) { return cache.ensure(std::move(clip)); },
              .library = library,
              .onSwitch = {},
              .player = player,
              .onState = [](domain::LibraryState) -> QCoro::Task<> { co_return; },
              .settings = settings});
  platform::QtWindowMover mover(window);
  services::PetSizeStore sizes(work);
  domain::Observable<bool> mirrored(false);
  domain::Observable<std::optional<std::string>> bubble;
  pet_window::ClickThrough clickThrough(
      {.scheduler = scope,
       .window = [] { return nullptr; },
       .opaqueAt = [](double, double) -> QCoro::Task<bool> { co_return false; },
       .mirrored = [] { return false; },
       .active = [] { return true; },
       .onEnter = {},
       .onExit = {}});
  const auto pointer = platform::makeSystemDragPointer();
  pet_window::PetDragger dragger(scope, mover, *pointer);
  const auto clock = platform::makeSystemClock();
  pet_window::WalkDriver walker({.scope = scope,
                                 .clock = *clock,
                                 .mover = mover,
                                 .displays = pet_window::qtDisplays,
                                 .petFacing = [] { return domain::Facing::right; }});
  window.setGeometry(200, 200, 360, 360);
  auto* screen = new pet_window::PetWindowScreen({.window = window,
                                                  .scope = scope,
                                                  .textures = window.engine().textures(),
                                                  .player = player,
                                                  .controller = controller,
                                                  .mover = mover,
                                                  .sizes = sizes,
                                                  .size = domain::PetSize::large,
                                                  .mirrored = mirrored,
                                                  .bubbleText = bubble,
                                                  .clickThrough = clickThrough,
                                                  .dragger = dragger,
                                                  .walker = walker,
                                                  .onDragStarted = {},
                                                  .onDragEnded = {}});
  // The screen watches the objects above: it goes before them, however this ends.
  struct ScreenGuard {
    QPointer<QWidget> screen;
    ~ScreenGuard() { delete screen.data(); }
  } screenGuard{screen};
  window.show();
  int frames = 0;
  QObject::connect(&window.engine().textures(), &host::TextureRegistrar::frameAvailable,
                   [&frames] { ++frames; });

  co_await controller.boot();
  if (controller.currentAction() != "stand") {
    std::printf("boot did not show the pet standing\n");
    QCoreApplication::exit(1);
    co_return;
  }
  auto backToStand = until(controller, scope, [&controller] {
    return !controller.busy() && controller.currentAction() == "stand";
  });
  co_await controller.playAction("feed");
  const int feedFrames = frames;
  if (controller.currentAction() != "feed") {
    std::printf("feed was not played: %s\n", controller.errorText().value_or("?").c_str());
    QCoreApplication::exit(1);
    co_return;
  }
  co_await platform::withTimeout(std::chrono::milliseconds(30'000), backToStand,
                                 "the pet did not stand again");
  std::printf("fed: %d frames marked while feeding, then standing again\n", frames - feedFrames);
  co_await player.dispose();
  QCoreApplication::exit(frames - feedFrames > 24 ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pet_feed_e2e BUILTIN_PETS WORK_DIR\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("DISPLAY")) return 77;
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const fs::path pets = argv[1], work = argv[2];
  // A cold cache each time: the clips are keyed on first use.
  std::error_code ignored;
  fs::remove_all(work, ignored);
  fs::create_directories(work);

  auto scheduler = platform::makeQtScheduler();
  platform::MultiWindow windows(*scheduler);
  windows.setWindowCreatedCallback([](HostWindow& window) {
    ClipveilPluginCApiRegisterWithRegistrar(engine::handleOf(window.engine().registrar()));
  });
  windows.setWindowMain([&](HostWindow& window) -> QCoro::Task<> {
    window.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    window.setAttribute(Qt::WA_TranslucentBackground);
    window.setWindowTitle(QStringLiteral("moxie pet"));
    try {
      co_await feed(window, pets, work);
    } catch (const std::exception& error) {
      std::printf("failed: %s\n", error.what());
      QCoreApplication::exit(1);
    }
  });
  windows.createWindow(QStringLiteral("pet"), false);
  QTimer::singleShot(90'000, [] {
    std::printf("gave up after 90 s\n");
    QCoreApplication::exit(1);
  });
  const int status = QApplication::exec();
  windows.destroyAll();
  return status;
}
