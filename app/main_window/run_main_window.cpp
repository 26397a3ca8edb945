#include "main_window/run_main_window.h"

#include <QCursor>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QVBoxLayout>

#include "main/displays.h"
#include "main_window/image_loader.h"
#include "main_window/library_screens.h"
#include "main_window/library_sources.h"
#include "main_window/main_window_model.h"
#include "main_window/photo_prep.h"
#include "moxie/platform/window_manager.h"
#include "services/account.h"
#include "services/api_base.h"
#include "services/api_client.h"
#include "services/app_data.h"
#include "services/catalog.h"
#include "services/custom_service.h"
#include "services/detached.h"
#include "services/log.h"
#include "services/pet_bridges.h"
#include "services/pet_library.h"
#include "services/window_channel_transport.h"

namespace moxie::main_window {
namespace {

// Everything the library window owns, destroyed with it in reverse order.
struct MainWindowRoot {
  MainWindowRoot(platform::HostWindow& window, const app::AppEnvironment& environment,
                 std::filesystem::path appData)
      : windowManager(window),
        petTransport(environment.windows.channels().open("moxie/pet", window.id(), window.scope())),
        petBridge(window.scope(), petTransport),
        apiTransport(window.scope(), kApiLimit, kApiLimit),
        accountStore(appData),
        // This window keeps no sign-in of its own: the token is read from account.json each time.
        api(apiTransport, services::apiBaseFrom(environment.environment),
            [this] { return accountStore.readToken(); }),
        library(services::builtinPetsRoot(environment.executableFolder),
                services::customPetsRoot(appData)),
        shelf(library),
        customService(api,
                      [this] {
                        // Sign-in lapsed while ordering: the model signs out and says so.
                        services::detached(model.loginExpired(), log::account(), "expiry");
                      }),
        customs(customService),
        // Under an https base, photos go out and pictures come in over https only.
        uploads(window.scope(), services::AddressRule::under(api.base())),
        uploader(uploads),
        photos(window.scope()),
        characters(api),
        catalogStore(appData),
        downloads(window.scope(), services::AddressRule::under(api.base()), kDownloadLimit,
                  kDownloadConnectLimit),
        catalog(characters, catalogStore, downloads),
        model({.bridge = petBridge,
               .shelf = shelf,
               .catalog = catalog,
               .customs = customs,
               .scope = window.scope(),
               .clock = environment.clock}) {}
  static constexpr platform::Millis kApiLimit{10'000};
  static constexpr platform::Millis kDownloadLimit{30'000};
  static constexpr platform::Millis kDownloadConnectLimit{15'000};

  platform::WindowManager windowManager;
  services::WindowChannelTransport petTransport;
  services::MainWindowBridge petBridge;
  services::QtHttpTransport apiTransport;
  services::AccountStore accountStore;
  services::ApiClient api;
  services::PetLibrary library;
  LibraryShelf shelf;
  services::CustomService customService;
  ServerCustomRequests customs;
  services::IoMultipartTransport uploads;
  services::OssUploader uploader;
  PhotoWorker photos;
  services::CharacterService characters;
  services::CatalogStore catalogStore;
  services::QtDownloadTransport downloads;
  ServerCatalog catalog;
  ImageLoader images;
  MainWindowModel model;
};

// Tells the model whether the window can be seen: shown and not minimised. Owned by the screen,
// so it goes with the window's widgets, before the model: a visible window destroyed still sends
// itself a hide event, which must not reach a model that is gone.
class VisibilityWatch final : public QObject {
 public:
  VisibilityWatch(QWidget& window, QObject& owner, MainWindowModel& model)
      : QObject(&owner), m_model(model) {
    window.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    if (type == QEvent::Show || type == QEvent::Hide || type == QEvent::WindowStateChange) {
      auto* window = static_cast<QWidget*>(watched);
      m_model.setVisible(window->isVisible() && !window->isMinimized());
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  MainWindowModel& m_model;
};

constexpr QSize kWantedSize(1200, 760);
constexpr QSize kMinimumSize(960, 640);

// Centred on the display the user is looking at, where the pet or the tray was clicked, with the
// title bar and the frame inside its work area on a small screen.
void placeUnderPointer(platform::WindowManager& manager) {
  const QPoint pointer = QCursor::pos();
  const QMargins frame = manager.frameMargins();
  const auto client =
      domain::centredUnder(pointer.x(), pointer.y(), kWantedSize.width(), kWantedSize.height(),
                           {.left = double(frame.left()),
                            .top = double(frame.top()),
                            .right = double(frame.right()),
                            .bottom = double(frame.bottom())},
                           app::qtDisplays());
  if (!client) return;
  const QRect bounds = app::toQRect(*client);
  manager.window().setMinimumSize(kMinimumSize.boundedTo(bounds.size()));
  manager.setBounds(bounds);
}

QCoro::Task<> closeLibrary(MainWindowRoot& root) {
  co_await root.model.closing();
  root.windowManager.hide();
  root.images.forget();
}

}  // namespace

QCoro::Task<> runMainWindow(platform::HostWindow& window, const app::AppEnvironment& environment) {
  const auto appData = services::appDataRoot(environment.environment);
  auto& root = window.keep(std::make_unique<MainWindowRoot>(window, environment, appData));
  auto& manager = root.windowManager;

  manager.applyOptions({.size = kWantedSize,
                        .minimumSize = kMinimumSize,
                        .transparentBackground = false,
                        .showInTaskbar = true,
                        .title = QStringLiteral("萌栖"),
                        .titleBarHidden = false});
  manager.setPreventClose(true);
  manager.waitUntilReadyToShow();
  placeUnderPointer(manager);

  // Closing the library only hides it, once the pet window has heard of it (at most 3 s): the
  // pet window decides whether the app ends.
  QObject::connect(&window, &platform::HostWindow::closeRequested, &window,
                   [&root] { closeLibrary(root); });

  const auto assets = environment.executableFolder / "data" / "app" / "assets";
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* screen = new MainWindowApp(
      root.model, root.images, assets,
      [](QCoro::Task<> task) {
        services::detached(std::move(task), log::bridge(), "library command");
      },
      &window,
      CustomDeps{
          .service = root.customService,
          .uploader = root.uploader,
          .pickPhotosFromDisk = [&window] { return pickPhotosFromDisk(window, window.scope()); },
          .prepPhotoInBackground =
              [&root](PickedFile file) { return root.photos.prepare(std::move(file)); }});
  layout->addWidget(screen);
  new VisibilityWatch(window, *screen, root.model);
  manager.show();
  manager.focus();
  const QPointer<MainWindowApp> shown(screen);
  co_await root.model.start();
  if (shown) shown->modelStarted();
}

}  // namespace moxie::main_window
