#include <optional>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <QApplication>
#include <QLibraryInfo>
#include <QTimer>
#include <QTranslator>

#include "clipveil/clipveil_plugin_c_api.h"
#include "main/app_main.h"
#include "main_window/photo_prep.h"
#include "moxie/platform/multi_window.h"
#include "services/app_data.h"
#include "services/log.h"

namespace {

// Plugins every window's engine gets, in this order; the clip plugin comes first.
void registerPlugins(moxie::platform::HostWindow& window) {
  ClipveilPluginCApiRegisterWithRegistrar(moxie::engine::handleOf(window.engine().registrar()));
}

QCoro::Task<> runWindow(moxie::platform::HostWindow& window,
                        const moxie::app::AppEnvironment& environment) {
  const auto role = moxie::app::roleForArgument(window.argument());
  const bool isPetWindow = role == moxie::app::WindowRole::pet;
  try {
    co_await moxie::app::appMain(window, environment);
  } catch (const std::exception& error) {
    const QLoggingCategory& area = isPetWindow                           ? moxie::log::petWindow()
                                   : role == moxie::app::WindowRole::hud ? moxie::log::hud()
                                                                         : moxie::log::library();
    moxie::log::line(area, std::string("window start-up failed: ") + error.what());
    // Without its pet window the app has nothing to show and nowhere to keep its state.
    if (isPetWindow) QCoreApplication::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Blocks of a megabyte and more (frames while a clip is keyed or scaled, file images, decoded
  // photos) get mappings of their own, which go back to the system when freed. Left to itself,
  // glibc raises this bound after the first such free and serves them from per-thread arenas,
  // whose free tops malloc_trim never returns: a pet that keyed its clips kept tens of megabytes.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  if (qEnvironmentVariableIsEmpty("QT_MESSAGE_PATTERN"))
    qputenv("QT_MESSAGE_PATTERN", "%{category}: %{message}");
  // The pet needs what only X11 offers (input shapes, staying on top, global positions): on a
  // Wayland session it runs through XWayland, and without XWayland on Wayland itself, where clicks
  // on the pet's transparent pixels do not pass through.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
      (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
       qgetenv("XDG_SESSION_TYPE") == QByteArrayLiteral("wayland")))
    qputenv("QT_QPA_PLATFORM", "xcb;wayland");
  // Windows reach the X server through its socket rather than shared memory. With shared memory
  // Qt waits, before drawing into a window again, until the server has read the last frame: a
  // round trip through Qt's event thread on every frame the pet plays, dearer than copying a
  // frame the pet's size. Qt reads this once, when it connects.
  if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) qputenv("QT_XCB_NO_MITSHM", "1");
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("moxie"));
  QApplication::setOrganizationDomain(QStringLiteral("com.moxie"));
  // The app ends only through its own quit; closing or hiding windows never ends it.
  QApplication::setQuitOnLastWindowClosed(false);
  moxie::main_window::allowPhotoSizedImages();
  // Every word the user reads is Chinese, Qt's own dialogs included.
  QTranslator qtWords;
  if (qtWords.load(QStringLiteral("qtbase_zh_CN"),
                   QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QApplication::installTranslator(&qtWords);

  // Declared in the order they must outlive each other: the windows go first, every window's
  // scope closing before any window is destroyed, while the environment and the scheduler exist.
  auto scheduler = moxie::platform::makeQtScheduler();
  auto clock = moxie::platform::makeSystemClock();
  std::optional<moxie::app::AppEnvironment> environment;
  moxie::platform::MultiWindow windows(*scheduler);
  environment.emplace(moxie::app::AppEnvironment{
      windows, *clock, moxie::services::executableFolder(), moxie::services::processEnvironment()});
  windows.setWindowMain([&environment](auto& window) { return runWindow(window, *environment); });
  windows.setWindowCreatedCallback(registerPlugins);

  const auto petWindow = windows.createWindow(QString(), false);
  // Destroying the pet window ends the process.
  QObject::connect(&windows, &moxie::platform::MultiWindow::windowDestroyed, &application,
                   [petWindow](qint64 id) {
                     if (id == petWindow) QCoreApplication::quit();
                   });
  const int status = QApplication::exec();
  windows.destroyAll();
  return status;
}
