#pragma once

// The pet window's own parts wired as its composition root wires them, on a real host window with
// the real clip plugin and the real window system, 布偶 stored as the current pet. The test drives
// what the companion will drive (walks, the pointer callbacks are counted).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QApplication>
#include <QPointer>
#include <QTimer>

#include "clipveil/clipveil_plugin_c_api.h"

#include "domain/observable.h"
#include "moxie/platform/multi_window.h"
#include "moxie/platform/native_window.h"
#include "pet_window/alpha_clip_player.h"
#include "pet_window/click_through.h"
#include "pet_window/desktop_window_mover.h"
#include "pet_window/pet_dragger.h"
#include "pet_window/pet_window_controller.h"
#include "pet_window/pet_window_screen.h"
#include "pet_window/walk_driver.h"
#include "services/clipveil_client.h"
#include "services/matte_cache.h"
#include "services/pet_library.h"
#include "services/pet_size_store.h"
#include "services/settings_store.h"

namespace moxie::e2e {

inline services::PluginInvoker clipPlugin(platform::HostWindow& window) {
  return [&window](engine::MethodCall call) {
    return platform::invokePlugin(window, services::kClipveilChannel, std::move(call));
  };
}

// Kept by the window (`HostWindow::keep`), so that they live exactly as long as it, as in the app.
struct PetParts {
  // `work` holds the settings, the pet size and a cold matte cache.
  PetParts(platform::HostWindow& window, const std::filesystem::path& pets,
           const std::filesystem::path& work)
      : window(window),
        cache(window.scope(), work / "matte-cache" / "v1",
              [plugin = clipPlugin(window)](std::filesystem::path source,
                                            std::filesystem::path destination) -> QCoro::Task<> {
                co_await services::clipveil::prepare(plugin, source.string(), destination.string());
              }),
        player(window.scope(),
               [plugin = clipPlugin(window)](std::filesystem::path file) {
                 return services::ClipveilController::open(plugin, file.string());
               }),
        library(pets, work / "pets"),
        settings(work),
        controller(
            window.scope(),
            {.ensureMatte =
                 [this](std::filesystem::path clip) { return cache.ensure(std::move(clip)); },
             .library = library,
             .onSwitch = {},
             .player = player,
             .onState = [](domain::LibraryState) -> QCoro::Task<> { co_return; },
             .settings = settings}),
        natives(platform::makeNativeWindows()),
        petWindow(*natives, QStringLiteral("moxie pet")),
        mover(petWindow, window),
        walker({.scope = window.scope(),
                .clock = *clock,
                .mover = mover,
                .displays = pet_window::qtDisplays,
                .petFacing =
                    [this] {
                      const auto* pet = controller.currentPet();
                      return pet ? pet->walkFacing : domain::Facing::right;
                    }}),
        pointer(platform::makeSystemDragPointer()),
        dragger(window.scope(), mover, *pointer),
        clickThrough({.scheduler = window.scope(),
                      .window = [this] { return petWindow.get(); },
                      .opaqueAt = [this](double u, double v) { return player.opaqueAt(u, v); },
                      .mirrored = [this] { return walker.mirrored().value(); },
                      .active = [this] { return this->window.isVisible(); },
                      .onEnter = [this] { ++enters; },
                      .onExit = [this] { ++exits; }}),
        sizes(work) {
    settings.save(domain::LibraryState("builtin-ragdoll", {"builtin-ragdoll"}));
  }

  ~PetParts() { delete screen.data(); }

  // The screen watches the parts above: it is created last and goes first.
  void showScreen() {
    screen = new pet_window::PetWindowScreen({.window = window,
                                              .scope = window.scope(),
                                              .textures = window.engine().textures(),
                                              .player = player,
                                              .controller = controller,
                                              .mover = mover,
                                              .sizes = sizes,
                                              .size = domain::PetSize::large,
                                              .mirrored = walker.mirrored(),
                                              .bubbleText = bubble,
                                              .clickThrough = clickThrough,
                                              .dragger = dragger,
                                              .walker = walker,
                                              .onDragStarted = [this] { ++dragsStarted; },
                                              .onDragEnded = [this] { ++dragsEnded; }});
    screen->show();
  }

  platform::HostWindow& window;
  std::unique_ptr<platform::Clock> clock = platform::makeSystemClock();
  services::MatteCache cache;
  pet_window::AlphaClipPlayer player;
  services::PetLibrary library;
  services::SettingsStore settings;
  pet_window::PetWindowController controller;
  std::unique_ptr<platform::NativeWindows> natives;
  pet_window::WindowLookup petWindow;
  pet_window::DesktopWindowMover mover;
  pet_window::WalkDriver walker;
  std::unique_ptr<platform::DragPointer> pointer;
  pet_window::PetDragger dragger;
  pet_window::ClickThrough clickThrough;
  services::PetSizeStore sizes;
  domain::Observable<std::optional<std::string>> bubble;
  int enters = 0, exits = 0;
  int dragsStarted = 0, dragsEnded = 0;
  QPointer<pet_window::PetWindowScreen> screen;
};

// The host window dressed as the pet window: frameless, transparent, above the others, not in the
// task bar, titled so that the window system layer finds it.
inline void dressAsPetWindow(platform::HostWindow& window) {
  window.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
  window.setAttribute(Qt::WA_TranslucentBackground);
  window.setAttribute(Qt::WA_ShowWithoutActivating);
  window.setWindowTitle(QStringLiteral("moxie pet"));
}

// The whole of a harness's `main`: a fresh WORK_DIR, one host window with the real clip plugin
// dressed as the pet window, running `scenario(window, pets, work)` until it exits the event loop
// (a failure printed and exit status 1) or `limit` passes. 77 without a display.
inline int runHarness(int argc, char** argv, const char* name, std::chrono::milliseconds limit,
                      std::function<QCoro::Task<>(platform::HostWindow&, std::filesystem::path,
                                                  std::filesystem::path)>
                          scenario) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BUILTIN_PETS WORK_DIR\n", name);
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("DISPLAY")) return 77;
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const std::filesystem::path pets = argv[1], work = argv[2];
  // A cold matte cache each time: clips are keyed on first use.
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  std::filesystem::create_directories(work);

  auto scheduler = platform::makeQtScheduler();
  platform::MultiWindow windows(*scheduler);
  windows.setWindowCreatedCallback([](platform::HostWindow& window) {
    ClipveilPluginCApiRegisterWithRegistrar(engine::handleOf(window.engine().registrar()));
  });
  windows.setWindowMain([&](platform::HostWindow& window) -> QCoro::Task<> {
    dressAsPetWindow(window);
    try {
      co_await scenario(window, pets, work);
    } catch (const std::exception& error) {
      std::printf("failed: %s\n", error.what());
      QCoreApplication::exit(1);
    }
  });
  windows.createWindow(QStringLiteral("pet"), false);
  QTimer::singleShot(limit, [limit] {
    std::printf("gave up after %lld s\n", static_cast<long long>(limit.count() / 1000));
    QCoreApplication::exit(1);
  });
  const int status = QApplication::exec();
  windows.destroyAll();
  return status;
}

}  // namespace moxie::e2e
