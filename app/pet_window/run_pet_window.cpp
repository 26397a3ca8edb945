/*
 * Builds the services behind the pet window, wires them together and runs the start sequence.
 * PetWindowRoot holds them as members whose callbacks refer to one another, so declaration order
 * decides what exists when, and what is still there during destruction. runPetWindow() first
 * settles which copy may use the data folder, then hands the root to the window, places the
 * window, opens the bridge to the main window, and creates the screen and starts the shell.
 * Booting the controller comes after that, since its state changes reach the bridge, the shell and
 * the screen.
 */
#include "pet_window/run_pet_window.h"

#include <cmath>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include "domain/library.h"
#include "domain/observable.h"
#include "moxie/platform/global_hotkey.h"
#include "moxie/platform/native_window.h"
#include "moxie/platform/termination.h"
#include "moxie/platform/voice_player.h"
#include "moxie/platform/window_manager.h"
#include "pet_window/alpha_clip_player.h"
#include "pet_window/app_exit.h"
#include "pet_window/click_through.h"
#include "pet_window/close_policy.h"
#include "pet_window/companion.h"
#include "pet_window/desktop_window_mover.h"
#include "pet_window/library_launcher.h"
#include "pet_window/library_watch.h"
#include "pet_window/matte_warmer.h"
#include "pet_window/pet_dragger.h"
#include "pet_window/pet_sync_local.h"
#include "pet_window/pet_window_controller.h"
#include "pet_window/pet_window_screen.h"
#include "pet_window/pet_window_shell.h"
#include "pet_window/sized_clips.h"
#include "pet_window/unattended.h"
#include "pet_window/walk_driver.h"
#include "services/account.h"
#include "services/account_pets.h"
#include "services/api_base.h"
#include "services/api_client.h"
#include "services/app_data.h"
#include "services/autostart.h"
#include "services/catalog.h"
#include "services/clipveil_client.h"
#include "services/device_identity.h"
#include "services/first_run.h"
#include "services/hud_bridges.h"
#include "services/log.h"
#include "services/matte_cache.h"
#include "services/needs_store.h"
#include "services/pet_bridges.h"
#include "services/pet_installer.h"
#include "services/pet_library.h"
#include "services/pet_place_store.h"
#include "services/pet_size_store.h"
#include "services/seen_notices.h"
#include "services/settings_store.h"
#include "services/single_instance.h"
#include "services/stats_keeper.h"
#include "services/stats_store.h"
#include "services/sync_service.h"
#include "services/system_info.h"
#include "services/telemetry_queue.h"
#include "services/voice_store.h"

namespace moxie::pet_window {
namespace {

// Wraps the plain calls in the coroutine form the launcher expects. No body suspends, and a QCoro
// task starts at once, so the window call is done when the task is returned. The lambdas keep a
// reference to windows, which must outlive them.
WindowOperations windowOperations(platform::MultiWindow& windows) {
  return {
      .create = [&windows](QString argument, bool visible) -> QCoro::Task<WindowId> {
        co_return windows.createWindow(argument, visible);
      },
      .list = [&windows]() -> QCoro::Task<std::vector<WindowId>> { co_return windows.ids(); },
      .show = [&windows](WindowId id) -> QCoro::Task<> {
        windows.show(id);
        co_return;
      },
      .hide = [&windows](WindowId id) -> QCoro::Task<> {
        windows.hide(id);
        co_return;
      },
  };
}

// The returned function refers to the window, so it may be kept only by something that goes before
// the window does.
services::PluginInvoker clipPlugin(platform::HostWindow& window) {
  return [&window](engine::MethodCall call) {
    return platform::invokePlugin(window, services::kClipveilChannel, std::move(call));
  };
}

// The running program's file, its path byte for byte.
std::filesystem::path runningProgram() {
  // The link names the file actually running. If it cannot be read, Qt's own idea of the path is
  // used instead.
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return QCoreApplication::applicationFilePath().toStdString();
  return path;
}

// Everything the pet window owns, in creation order; destroyed with the window in reverse order.
struct PetWindowRoot {
  // Members are initialised in the order they are declared at the end of this struct, whatever the
  // order written here. Many lambdas below capture this and name members that are made later; that
  // holds only as long as nobody calls them during construction. A service passed directly as an
  // argument has to be declared above its user.
  PetWindowRoot(platform::HostWindow& window, const app::AppEnvironment& environment,
                const std::filesystem::path& appData, const services::InstanceLock* instanceLock)
      : autostart(appData, runningProgram(), services::autostartFolder(environment.environment)),
        petSizeStore(appData),
        petSize(petSizeStore.load()),
        windowManager(window),
        matteCache(
            window.scope(), services::matteCacheRoot(appData),
            [plugin = clipPlugin(window)](std::filesystem::path source,
                                          std::filesystem::path destination) -> QCoro::Task<> {
              // The plugin takes strings, so the paths are converted here; the lambda owns its
              // parameters, which keeps them alive across the wait.
              co_await services::clipveil::prepare(plugin, source.string(), destination.string());
            },
            [plugin = clipPlugin(window)](std::filesystem::path matte,
                                          std::filesystem::path destination,
                                          int edge) -> QCoro::Task<> {
              co_await services::clipveil::prepareSized(plugin, matte.string(),
                                                        destination.string(), edge);
            }),
        player(window.scope(),
               [plugin = clipPlugin(window)](std::filesystem::path file) {
                 // Each opened clip gets its own controller, which the player shows through its
                 // texture.
                 return services::ClipveilController::open(plugin, file.string());
               }),
        sizedClips({.cache = matteCache,
                    .player = player,
                    .edge = [this, &window] { return edgeShown(window); }}),
        launcher(window.scope(), windowOperations(environment.windows)),
        instanceServer(appData, instanceLock,
                       [this] {
                         // A copy on its way out answers false and does not bring the library up
                         // again.
                         if (appExit.quitting()) return false;
                         unattended(launcher.open(), "open library");
                         return true;
                       }),
        library(services::builtinPetsRoot(environment.executableFolder),
                services::customPetsRoot(appData)),
        settings(appData),
        petPlaces(appData),
        controller(
            window.scope(),
            {.ensureMatte =
                 [this](std::filesystem::path clip) { return sizedClips.ensure(std::move(clip)); },
             .library = library,
             // Members below exist by the time the user can switch pets.
             .onSwitch =
                 [this](const std::string& id, bool isNew) {
                   // isNew separates a first adoption from a return to a pet already owned, and
                   // only the first is welcomed.
                   telemetry.track(isNew ? "pet_adopt" : "pet_switch", id);
                   if (isNew) companion.welcome(id);
                 },
             .player = player,
             // The bridge comes later in this root; the controller tells nothing before boot.
             .onState = [this](domain::LibraryState state) -> QCoro::Task<> {
               // The bridge is an optional emplaced after the root, so every push in this struct
               // tests it first. Without it the change is dropped here, and the main window can
               // still ask through the bridge's state operation later.
               if (petBridge) co_await petBridge->pushState(state);
             },
             .settings = settings}),
        warmer(window.scope(), controller, matteCache,
               [this, &window] { return edgeShown(window); }),
        nativeWindows(platform::makeNativeWindows()),
        petWindow(*nativeWindows, QStringLiteral("moxie pet")),
        mover(petWindow, window),
        statsStore(appData),
        // Saved statistics are a change to synchronise; nothing is saved before the root exists.
        statsKeeper(
            statsStore, [this] { sync.statsChanged(); }, environment.clock),
        voiceStore(appData),
        walker({.scope = window.scope(),
                .clock = environment.clock,
                .mover = mover,
                .displays = qtDisplays,
                .petFacing =
                    [this] {
                      // With no current pet the walker is told right, so it always has a facing to
                      // work with.
                      const auto* pet = controller.currentPet();
                      return pet ? pet->walkFacing : domain::Facing::right;
                    },
                .onStopped = [this] { rememberPlace(); }}),
        dragPointer(platform::makeSystemDragPointer()),
        dragger(window.scope(), mover, *dragPointer, qtDisplays),
        clickThrough({.scheduler = window.scope(),
                      .window = [this] { return petWindow.get(); },
                      .opaqueAt = [this](double u, double v) -> QCoro::Task<bool> {
                        // The caption is painted by the screen and is not part of the clip, so the
                        // player's alpha could not account for it. It is asked first, which lets
                        // the caption catch the pointer even where the pet is transparent. The
                        // screen pointer is null until the screen is made and again once it is
                        // destroyed.
                        if (screen && screen->captionAt(u, v)) co_return true;
                        co_return co_await player.opaqueAt(u, v);
                      },
                      .mirrored = [this] { return walker.mirrored().value(); },
                      .active = [&window] { return window.isVisible(); },
                      .covered =
                          [this](QPointF offset) {
                            // The watch is emplaced after the root, so until then nothing counts
                            // as covered. The offset is relative to the window: with the window at
                            // (300, 200), an offset of (50, 40) tests the desktop point (350, 240)
                            // against the library's area.
                            const auto& library =
                                libraryWatch ? libraryWatch->inUse() : std::optional<QRect>();
                            return library &&
                                   library->contains(
                                       (QPointF(mover.bounds().topLeft()) + offset).toPoint());
                          },
                      .onEnter = [this] { companion.petEnter(); },
                      .onExit = [this] { companion.petExit(); }}),
        hudTransport(environment.windows.channels().open("moxie/hud", window.id(), window.scope())),
        voicePlayer(platform::platformVoicePlayer()),
        needsStore(appData),
        random(makeRandomSource()),
        companion(Companion::Dependencies{
            .scope = window.scope(),
            .clock = environment.clock,
            .hudTransport = hudTransport,
            .mover = mover,
            .needs = needsStore,
            .onInteract =
                [this](const std::string& petId, const std::string& kind) {
                  // Interactions are reported with the pet's id and their kind only.
                  telemetry.track("interact", petId, {{"kind", kind}});
                },
            .onVoiceChanged =
                [this](const std::string& petId, const std::string& voice) {
                  telemetry.track("voice_change", petId, {{"voice", voice}});
                  // Called for a choice made in the pet menu as well as for one from the main
                  // window, since both go through the companion.
                  sync.voiceChanged();
                  // The main window may not be open; the push gives up on its own.
                  if (petBridge) petBridge->pushVoices(voiceStore.all());
                },
            .controller = controller,
            .stats = statsKeeper,
            .voicePlayer = *voicePlayer,
            .voices = voiceStore,
            .walker = walker,
            .displays = qtDisplays,
            .cursor = [this]() -> std::optional<QPointF> { return dragPointer->position(); },
            .random = *random}),
        device(appData),
        apiTransport(window.scope(), kApiLimit, kApiLimit),
        api(
            apiTransport, services::apiBaseFrom(environment.environment),
            [this] { return account ? account->token() : std::nullopt; },
            [this](const std::string& refused) {
              // The client is made before the account, hence the test here and in the token
              // callback above; a request without an account simply carries no token.
              if (account) account->expired(refused);
            }),
        telemetry({.appData = appData,
                   .send =
                       [this](services::ApiJson events) {
                         // The device id is read at each send, from a member made before this
                         // queue.
                         return api.events(device.id(), std::move(events));
                       },
                   .scope = window.scope(),
                   .clock = environment.clock}),
        seenNotices(appData),
        syncLocal(controller, statsKeeper, voiceStore, seenNotices,
                  [this](const services::VoiceChoices& choices) {
                    if (petBridge) unattended(petBridge->pushVoices(choices), "voices push");
                  }),
        sync({.appData = appData,
              .api = api,
              .local = syncLocal,
              .settingsFile = settings.file(),
              .voiceFile = voiceStore.file(),
              .signedIn = [this] { return account && account->signedIn(); },
              .scope = window.scope(),
              .clock = environment.clock}),
        accountStore(appData),
        account(std::in_place,
                services::AccountKeeper::Deps{
                    .api = api,
                    .deviceId = device.id(),
                    .deviceName = services::deviceName(),
                    .store = accountStore,
                    .sync = sync,
                    .track = [this](const std::string& name) { telemetry.track(name); },
                    .onView =
                        [this](const domain::AccountView& view) {
                          // The main window may not be open; the push gives up on its own.
                          if (petBridge)
                            unattended(petBridge->pushAccount(view.toJson()), "account push");
                        },
                    .afterSync = [this] { unattended(accountPets.run(), "the account's pets"); }}),
        characters(api),
        // Under an https base, files come over https only.
        downloads(window.scope(), services::AddressRule::under(api.base()), kDownloadLimit,
                  kDownloadConnectLimit),
        installer(services::customPetsRoot(appData), downloads),
        catalogDownloads(
            {.scope = window.scope(),
             .characters = characters,
             .installer = installer,
             .onProgress =
                 [this](const std::string& code, int done, int total) {
                   if (petBridge)
                     unattended(petBridge->pushProgress(code, done, total), "progress push");
                 },
             .onInstalled = [this](const std::string& code) -> QCoro::Task<> {
               // A failed rescan is only logged. The push below still goes out, with whatever the
               // controller holds.
               try {
                 controller.rescan();
               } catch (const std::exception& error) {
                 log::line(log::catalog(),
                           "rescan after installing " + code + " failed: " + error.what());
               }
               // Read after the rescan, so that the state includes the character just installed.
               if (petBridge) co_await petBridge->pushState(controller.state());
             },
             .onEnded =
                 [this](const std::string& code, bool installed) {
                   if (petBridge)
                     unattended(petBridge->pushDownloadEnded(code, installed), "progress push");
                 }}),
        accountPets({.scope = window.scope(),
                     .api = api,
                     .characters = characters,
                     .catalog = catalogDownloads,
                     .installer = installer,
                     .signedIn = [this] { return account && account->view().signedIn(); },
                     .installed = [this, userRoot = services::customPetsRoot(appData)](
                                      const std::string& id) { return installed(userRoot, id); },
                     .adopted = [this] { return controller.state().adoptedPetIds(); },
                     .wantedCurrent = [this] { return sync.wantedCurrentPetId(); },
                     .seen = [this] { return seenNotices.readyPetIds(); },
                     .synced = [this] { return sync.idle(); },
                     .onProgress =
                         [this](const std::string& petId, int done, int total, bool ended) {
                           if (petBridge)
                             unattended(petBridge->pushDeliveryProgress(petId, done, total, ended),
                                        "progress push");
                         },
                     .onDelivered = [this](domain::CustomDelivery) -> QCoro::Task<> {
                       // Handled as for a catalogue download: the rescan comes first, its failure
                       // is logged, and the state is pushed either way.
                       try {
                         controller.rescan();
                       } catch (const std::exception& error) {
                         log::line(log::custom(),
                                   std::string("rescan after install failed: ") + error.what());
                       }
                       if (petBridge) co_await petBridge->pushState(controller.state());
                     },
                     .settle = [this] { return sync.settle(); },
                     .announce =
                         [this](std::vector<domain::CustomDelivery> ready) {
                           return announceReady(std::move(ready));
                         }}),
        statsTick(window.scope().scheduleEvery(kStatsTick,
                                               [this] {
                                                 // The account is used without a test here because it
                                                 // is declared before this timer and so already
                                                 // exists.
                                                 statsKeeper.tick();
                                                 unattended(account->tick(), "account tick");
                                               })),
        heartbeat(
            window.scope().scheduleEvery(kHeartbeat, [this] { telemetry.track("heartbeat"); })),
        hotKeys(platform::makeGlobalHotKeys()),
        appExit(
            {.scope = window.scope(),
             .hideSteps = {[this] { return companion.shutdown(); },
                           [this]() -> QCoro::Task<> {
                             // Hiding stands between shutting the companion down and hiding the
                             // library, so the user sees everything go before the slower teardown
                             // steps are taken.
                             windowManager.hide();
                             co_return;
                           },
                           [this] { return launcher.hideIfOpen(); }},
             .teardownSteps = {[this] { return player.dispose(); },
                               [this]() -> QCoro::Task<> {
                                 shell.removeTray();
                                 co_return;
                               },
                               [this]() -> QCoro::Task<> {
                                 shell.releaseHotKeys();
                                 co_return;
                               },
                               [this]() -> QCoro::Task<> {
                                 // Both timers are cancelled before the telemetry queue is
                                 // disposed of, since a later heartbeat would still call track()
                                 // on it.
                                 statsTick.cancel();
                                 heartbeat.cancel();
                                 telemetry.dispose();
                                 co_return;
                               }},
             // Destroying the pet window ends the app.
             .destroy = [&window,
                         &windows = environment.windows] { windows.destroyWindow(window.id()); }}),
        closePolicy({.controller = controller,
                     .quit = [this] { return appExit.quit(); },
                     .openLibrary = [this] { return launcher.open(); }}),
        shell({.scope = window.scope(),
               .windowManager = windowManager,
               .controller = controller,
               .companion = companion,
               .clickThrough = clickThrough,
               .walker = walker,
               .mover = mover,
               .displays = qtDisplays,
               .launcher = launcher,
               .appExit = appExit,
               .autostart = autostart,
               .firstRun = firstRun,
               .hotKeys = *hotKeys,
               .trayIcon = environment.executableFolder / "data" / "app" / "assets" / "tray.ico"}),
        termination(watchTermination()) {}

  // A session ending (SIGTERM) or Ctrl+C in a terminal (SIGINT) quits in order.
  std::unique_ptr<platform::TerminationWatch> watchTermination() {
    // Called by the last initialiser of the constructor, so appExit is already there when a signal
    // comes in. If the watch cannot be set up the program runs on without it, and the null pointer
    // is what termination then holds.
    try {
      return platform::watchTermination([this] { quitUnattended(); });
    } catch (const std::exception& error) {
      log::line(log::petWindow(), std::string("signals not watched: ") + error.what());
      return nullptr;
    }
  }

  // The one way out for signals, the main window's quit request and the window's close event. None
  // of those callers can wait for a coroutine, so the task is handed to unattended().
  void quitUnattended() { unattended(appExit.quit(), "quit"); }

  // Where the pet now stands, for the next start.
  void rememberPlace() {
    try {
      // Nothing is saved when the bounds match no place on the displays, so the place stored
      // earlier stays. Failures are caught here because the callers are plain callbacks: the
      // walker stopping, a drag ending and a resize.
      if (const auto place = domain::placeOf(app::toRect(mover.bounds()), app::qtDisplays()))
        petPlaces.save(*place);
    } catch (const std::exception& error) {
      log::line(log::petWindow(), std::string("the pet's place not kept: ") + error.what());
    }
  }

  // The main window hears that made-to-order pets are ready.
  QCoro::Task<> announceReady(std::vector<domain::CustomDelivery> delivered) {
    // Without a bridge there is nobody to tell, and the call ends before the list is built.
    if (!petBridge) co_return;
    std::vector<services::ReadyPet> ready;
    // Only the id and the name are passed on; the rest of the delivery stays here.
    for (const auto& pet : delivered) ready.push_back({pet.petId, pet.name});
    try {
      co_await petBridge->pushReady(std::move(ready));
    } catch (const std::exception& error) {
      log::line(log::custom(), std::string("announcing ready pets failed: ") + error.what());
    }
  }

  // Complete on this computer: a downloaded pet as its folder holds it now, a built-in one as
  // scanned.
  bool installed(const std::filesystem::path& userRoot, const std::string& id) const {
    // The prefix of the id decides where to look. "paid-7" is checked in the folder
    // userRoot/paid-7 as a paid pet, and so counts as installed before the controller has
    // rescanned. An id without either prefix must be among the scanned pets, and an unknown one
    // gives false.
    if (id.starts_with("paid-"))
      return services::PetInstaller::isComplete(userRoot / id, id, domain::PetOrigin::paid);
    if (id.starts_with("custom-"))
      return services::PetInstaller::isComplete(userRoot / id, id, domain::PetOrigin::custom);
    const auto* pet = domain::byId(controller.pets(), id);
    return pet && services::isComplete(*pet);
  }

  // The pet's edge on screen in device pixels, what its clips' sized copies are made at.
  int edgeShown(const platform::HostWindow& window) const {
    // Once the screen exists its size counts, because resizing changes that one and leaves petSize
    // alone.
    const auto size = screen ? screen->size() : petSize;
    // Rounded to the nearest pixel, halves upwards: a side of 150 at a ratio of 1.25 is 187.5 and
    // gives 188.
    return int(std::lround(domain::sideOf(size) * window.devicePixelRatioF()));
  }

  // All of these are in milliseconds: statistics tick once a minute and the heartbeat goes out
  // every ten minutes.
  static constexpr platform::Millis kStatsTick{60'000};
  static constexpr platform::Millis kHeartbeat{600'000};
  static constexpr platform::Millis kApiLimit{10'000};
  // The longer of the two download limits; connecting has its own, shorter one below.
  static constexpr platform::Millis kDownloadLimit{30'000};
  static constexpr platform::Millis kDownloadConnectLimit{15'000};

  // The order from here on is the order of construction, and its reverse that of destruction.
  // Moving a member can leave another with a reference to something not yet built or already gone.
  services::Autostart autostart;
  services::PetSizeStore petSizeStore;
  // The size loaded at start. It sizes the first window and is handed to the screen, which keeps
  // the current size from then on.
  domain::PetSize petSize;
  platform::WindowManager windowManager;
  services::MatteCache matteCache;
  AlphaClipPlayer player;
  SizedClips sizedClips;
  LibraryLauncher launcher;
  services::InstanceServer instanceServer;
  services::PetLibrary library;
  services::SettingsStore settings;
  services::PetPlaceStore petPlaces;
  PetWindowController controller;
  MatteWarmer warmer;
  // Declared above petWindow, which is built from the object this points to; the mover is in turn
  // built from petWindow.
  std::unique_ptr<platform::NativeWindows> nativeWindows;
  WindowLookup petWindow;
  DesktopWindowMover mover;
  services::StatsStore statsStore;
  services::StatsKeeper statsKeeper;
  services::VoiceStore voiceStore;
  WalkDriver walker;
  // Shared by two users: the dragger follows it, and the companion reads the cursor's position
  // from it.
  std::unique_ptr<platform::DragPointer> dragPointer;
  PetDragger dragger;
  ClickThrough clickThrough;
  services::WindowChannelTransport hudTransport;
  std::unique_ptr<platform::VoicePlayer> voicePlayer;
  services::NeedsStore needsStore;
  std::unique_ptr<RandomSource> random;
  Companion companion;
  services::DeviceIdentity device;
  services::QtHttpTransport apiTransport;
  services::ApiClient api;
  services::TelemetryQueue telemetry;
  services::SeenNotices seenNotices;
  PetSyncLocal syncLocal;
  services::SyncService sync;
  services::AccountStore accountStore;
  // Optional only so that the client's callbacks can ask whether it exists yet.
  std::optional<services::AccountKeeper> account;
  services::CharacterService characters;
  services::QtDownloadTransport downloads;
  services::PetInstaller installer;
  services::CatalogDownloader catalogDownloads;
  services::AccountPets accountPets;
  platform::TimerHandle statsTick;
  platform::TimerHandle heartbeat;
  // Has to stand above the shell, which keeps a reference to it and unsubscribes from it in its
  // destructor.
  domain::Observable<bool> firstRun{false};
  std::unique_ptr<platform::GlobalHotKeys> hotKeys;
  AppExit appExit;
  ClosePolicy closePolicy;
  // Below the controller, the first-run flag and the exit, so these are still alive when the
  // shell's destructor runs.
  PetWindowShell shell;
  // Below appExit and therefore destroyed before it, so the watch is gone before the object its
  // callback quits through.
  std::unique_ptr<platform::TerminationWatch> termination;
  // Above the bridge, which is built on this transport and must be destroyed first.
  std::optional<services::WindowChannelTransport> petTransport;
  std::optional<services::PetWindowBridge> petBridge;
  // The window's content, made after the root; a child of the window, gone with it.
  QPointer<PetWindowScreen> screen;
  // Stays empty until the start sequence emplaces it, which is why the click-through callback
  // tests it.
  std::optional<LibraryWatch> libraryWatch;
};

// Standing on the bottom of the primary display's work area, towards its right.
QRect startingBounds(int side) {
  // Without a primary screen an area of 1280 x 720 is assumed.
  const QScreen* screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 720);
  // QRect's right() and bottom() lie one short of the true edge, hence the + 1. For a side of 200
  // in a 1280 x 720 area at the origin, x is 1280 - 200 - 128 = 952 and y is 720 - 200 = 520, so
  // the gap on the right is a tenth of the width.
  return QRect(area.right() + 1 - side - area.width() / 10, area.bottom() + 1 - side, side, side);
}

}  // namespace

// Window and environment are held by reference across every co_await and by the callbacks made
// here, so both must outlive this coroutine and the root.
QCoro::Task<> runPetWindow(platform::HostWindow& window, const app::AppEnvironment& environment) {
  const auto appData = services::appDataRoot(environment.environment);
  // One copy per data folder: a second start hands over to the running one before it touches
  // anything, and ends.
  std::unique_ptr<services::InstanceLock> instance;
  // Tells the two reasons for an empty lock apart: null with lockable still true means another
  // copy holds it, while an exception means locking does not work here, and then the program runs
  // without it.
  bool lockable = true;
  try {
    instance = services::InstanceLock::tryAcquire(appData);
  } catch (const std::exception& error) {
    lockable = false;
    log::line(log::petWindow(), std::string("running without the instance lock: ") + error.what());
  }
  if (!instance && lockable) {
    log::line(log::petWindow(),
              std::string("another copy runs on this data folder: asking it to open its library"));
    // A copy that is quitting frees the lock in a moment: then this one runs instead.
    const auto holderGone = [&instance, &appData] {
      // Takes the lock itself as soon as it is free, so a true result means this copy already owns
      // it. An exception counts as not yet.
      try {
        instance = services::InstanceLock::tryAcquire(appData);
      } catch (const std::exception&) {
      }
      return instance != nullptr;
    };
    const bool handedOver =
        co_await services::askRunningCopyToOpen(appData, window.scope(), holderGone);
    // One last attempt when no answer came, in case the other copy ended after the final check.
    if (!handedOver && !instance) holderGone();
    // Still no lock means the other copy goes on running, whether or not it answered, so this one
    // ends before creating any service.
    if (!instance) {
      if (!handedOver) log::line(log::petWindow(), std::string("the running copy did not answer"));
      environment.windows.destroyWindow(window.id());
      co_return;
    }
    log::line(log::petWindow(), std::string("the running copy has ended: this copy runs"));
  }
  // Taken before the move empties the unique_ptr. The window then owns the lock, so the pointer
  // stays good for the root; it is null when the program runs without a lock.
  const services::InstanceLock* instanceLock = instance.get();
  if (instance) window.keep(std::move(instance));
  // The folder holds the sign-in: whoever made it before, it is the owner's alone.
  std::error_code ignored;
  // symlink_status() does not follow links, so the permissions are replaced only when the path
  // itself is a directory. An error leaves them as they are and does not stop the start.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(appData, ignored)))
    std::filesystem::permissions(appData, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ignored);
  auto& root =
      window.keep(std::make_unique<PetWindowRoot>(window, environment, appData, instanceLock));
  // The session starts the program where it now is, if the user wants it to.
  root.autostart.apply();
  const int side = domain::sideOf(root.petSize);

  auto& manager = root.windowManager;
  // The window starts as a square of the pet's side, since without an offset the pet fills it.
  manager.applyOptions({.size = QSize(side, side),
                        .minimumSize = std::nullopt,
                        .transparentBackground = true,
                        .showInTaskbar = false,
                        .title = QStringLiteral("moxie pet"),
                        .titleBarHidden = true});
  manager.setFrameless(true);
  manager.setAlwaysOnTop(true);
  manager.setHasShadow(false);
  // Closing does not destroy the window directly; the closeRequested handler connected below
  // starts the ordered quit instead.
  manager.setPreventClose(true);
  manager.setShowWithoutActivating(true);
  manager.waitUntilReadyToShow();
  // Back where it stood last time, on the same display; else bottom right of the primary one.
  QRect bounds = startingBounds(side);
  try {
    if (const auto place = root.petPlaces.load())
      if (const auto back = domain::placeBack(*place, side, app::qtDisplays()))
        bounds = app::toQRect(*back);
  } catch (const std::exception& error) {
    log::line(log::petWindow(), std::string("displays unknown at start: ") + error.what());
  }
  window.setGeometry(bounds);

  // Set before the shell starts, because syncVisibility() reads it there and keeps the window
  // hidden during the first run.
  root.firstRun.set(services::takeFirstRunMark(environment.executableFolder, appData));

  // The main window's requests.
  root.petTransport.emplace(
      environment.windows.channels().open("moxie/pet", window.id(), window.scope()));
  root.petBridge.emplace(
      *root.petTransport,
      services::PetWindowBridge::Operations{
          .state = [&root] { return root.controller.state(); },
          .adopt = [&root](std::string id) -> QCoro::Task<> {
            // The first run ends with the user's first choice, adopted or not.
            try {
              // The flag is cleared only once adopt() has ended, because clearing it runs the
              // shell's syncVisibility(), which shows the window with whichever pet is current at
              // that moment. A failure is rethrown after that, so the caller still hears of it.
              co_await root.controller.adopt(std::move(id));
            } catch (const std::exception&) {
              root.firstRun.set(false);
              throw;
            }
            root.firstRun.set(false);
          },
          .libraryClosing = [&root]() -> QCoro::Task<> {
            // Closing the library also ends the first run, and does so before the policy decides
            // what the closing leads to.
            root.firstRun.set(false);
            co_await root.closePolicy.libraryClosing();
          },
          .quit = [&root] { root.quitUnattended(); },
          .account = [&root]() -> std::optional<services::Json> {
            return root.account->view().toJson();
          },
          .accountRequest =
              [&root](std::string method, services::Json argument) {
                return root.account->request(std::move(method), std::move(argument));
              },
          .voices = [&root] { return root.voiceStore.all(); },
          .chooseVoice =
              [&root](std::string petId, std::optional<std::string> voice) {
                // The full set of choices is read back after the change, so the answer already
                // contains it.
                root.companion.chooseVoiceFor(petId, std::move(voice));
                return root.voiceStore.all();
              },
          .refreshCustom = [&root] { return root.accountPets.run(); },
          .downloadCharacter =
              [&root](std::string code) { return root.catalogDownloads.download(std::move(code)); },
          .readySeen = [&root](std::string petId) { root.syncLocal.readySeen(petId); },
      });
  // Started once every operation is in place, since requests from the main window can be answered
  // from here on.
  root.petBridge->start();

  // While the user works in the library the pet never covers it: it stands below the library, and
  // walks aside where there is room to stay in sight.
  root.libraryWatch.emplace(window.windowHandle(), [&root](std::optional<QRect> area) {
    log::line(log::petWindow(), area ? "the library is in use at " + std::to_string(area->x()) +
                                           "," + std::to_string(area->y()) + " " +
                                           std::to_string(area->width()) + "x" +
                                           std::to_string(area->height())
                                     : std::string("the library is no longer in use"));
    // An area means the library is in use, so the pet gives up staying on top; an empty one gives
    // it back. The lookup can yield null, and then only the companion is told.
    if (auto* native = root.petWindow.get()) native->setStaysOnTop(!area);
    root.companion.keepClearOf(area);
  });

  // The constructor subscribes to the player, the walker and the companion and starts
  // click-through, so it needs the finished root. The window is its parent and deletes it.
  auto* screen = new PetWindowScreen(
      {.window = window,
       .scope = window.scope(),
       .textures = window.engine().textures(),
       .player = root.player,
       .controller = root.controller,
       .mover = root.mover,
       .sizes = root.petSizeStore,
       .size = root.petSize,
       .mirrored = root.walker.mirrored(),
       .bubbleText = root.companion.bubbleText(),
       .clickThrough = root.clickThrough,
       .dragger = root.dragger,
       .walker = root.walker,
       .onDragStarted = [&root] { root.companion.dragStarted(); },
       .onDragEnded =
           [&root] {
             // Saved where the pet was dropped; if it then falls, the walker's onStopped saves the
             // place where it lands.
             root.rememberPlace();
             root.companion.dragEnded();
             // Dropped above the ground, the pet falls back onto it; its place is kept again
             // once it lands.
             root.walker.settle();
           },
       .onMenu =
           [&root](QPoint position) { unattended(root.shell.showMenu(position), "pet menu"); },
       .onResized =
           [&root] {
             // By now the screen reports the new size, so edgeShown() gives edgeChanged() the new
             // edge.
             root.rememberPlace();
             root.sizedClips.edgeChanged();
           }});
  screen->show();
  // From here on edgeShown() asks the screen for the size, and the caption takes part in the
  // click-through test.
  root.screen = screen;
  // Needs the screen, because the pet menu grows and restores the window through it. This also
  // applies the visibility for the first time, so the window may be hidden again until the
  // controller has a pet.
  root.shell.start(*screen);
  // Alt+F4 or the window system closing the pet window quits.
  QObject::connect(&window, &platform::HostWindow::closeRequested, &window,
                   [&root] { root.quitUnattended(); });

  // The server hears of this device; nothing waits for it.
  if (services::isInsecureRemoteBase(root.api.base()))
    log::line(log::api(), "API base " + root.api.base() +
                              " is plain http to another machine: sign-ins travel unencrypted");
  // The device id is copied into the callback while the client is held by reference, so the root
  // has to outlive the greeting.
  unattended(services::greetServer(window.scope(),
                                   [&api = root.api, device = root.device.id()] {
                                     return api.hello(device, services::osName());
                                   }),
             "hello");
  root.telemetry.track("app_start", std::nullopt, {{"version", services::kAppVersion}});
  root.telemetry.start();

  // The panel's window is created hidden. If that fails the pet still starts, only without it.
  try {
    environment.windows.createWindow(QStringLiteral("hud_window"), false);
  } catch (const std::exception& error) {
    log::line(log::hud(), std::string("panel window failed: ") + error.what());
  }

  // Waited for, because the steps below rely on the controller's state, such as whether there is a
  // current pet.
  co_await root.controller.boot();
  // Watched only after the boot, so settings written while booting are not passed on as changes to
  // synchronise.
  root.syncLocal.watchSettings([&root] { root.sync.settingsChanged(); });
  root.account->start();
  // Not waited for, so fetching the account's pets does not hold back the library below.
  unattended(root.accountPets.run(), "the account's pets");
  // In both cases syncVisibility() keeps the pet window hidden, so the library is opened to let
  // the user choose a pet.
  if (!root.controller.currentPet() || root.firstRun.value()) co_await root.launcher.open();
}

}  // namespace moxie::pet_window
