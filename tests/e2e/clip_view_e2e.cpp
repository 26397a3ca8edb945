// A matte file opened and played through the clip plugin's channel in a transparent window on a
// real desktop, checked on the screen itself: where frame 0 is opaque the screen shows its colours,
// where it is transparent the screen shows what was there before, and playing changes the picture.
//
//   clip_view_e2e MATTE OUT_DIR
//
// Exits 0 when every check holds, 1 otherwise, 77 without a display. Screenshots go to OUT_DIR.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include "clipveil/clipveil_plugin_c_api.h"
#include "matte/matte_file.h"
#include "moxie/platform/async.h"
#include "moxie/platform/multi_window.h"
#include "pet_window/clipveil_view.h"
#include "services/clipveil_client.h"

namespace {

using moxie::platform::HostWindow;
namespace fs = std::filesystem;

int g_status = 1;

// Window 0 is the whole screen, so the picture holds what is really visible there, not just this
// program's window. RGB32 has no alpha, so pixels can be compared as plain values.
QImage grab(const QRect& area) {
  return QGuiApplication::primaryScreen()
      ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
      .toImage()
      .convertToFormat(QImage::Format_RGB32);
}

// Tolerance for one colour channel: 200 on screen matches 198 to 202 in the file, but not 203.
bool close(int a, int b) {
  return std::abs(a - b) <= 2;
}

// Resolves when the view has painted `count` more frames.
moxie::platform::Future<void> painted(moxie::pet_window::ClipveilView& view,
                                      const moxie::platform::Scope& scope, int count) {
  moxie::platform::Promise<void> done(scope);
  auto left = std::make_shared<int>(count);
  // Shared because the lambda must disconnect itself, yet its connection is known only once
  // connect() has returned.
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = QObject::connect(&view, &moxie::pet_window::ClipveilView::framePainted,
                                 [done, left, connection] {
                                   // With a count of 8, seven paints return here and the eighth
                                   // resolves the future.
                                   if (--*left > 0) return;
                                   QObject::disconnect(*connection);
                                   done.resolve();
                                 });
  return done.future();
}

// The order matters: the bare desktop is captured first, then the still frame 0, then the playing
// clip, and each picture is judged against an earlier one or the file. The paths are taken by
// value so that they live in the coroutine's frame across its suspensions.
QCoro::Task<> check(HostWindow& window, fs::path matte, fs::path out) {
  auto& scope = window.scope();
  const auto invoke = [&window](moxie::engine::MethodCall call) {
    return moxie::platform::invokePlugin(window, moxie::services::kClipveilChannel,
                                         std::move(call));
  };

  // What frame 0 looks like, from the file itself.
  clipveil::MatteReader reader;
  if (!reader.open(matte)) {
    std::printf("cannot read %s\n", matte.c_str());
    QCoreApplication::exit(1);
    co_return;
  }
  const int width = int(reader.header().width), height = int(reader.header().height);
  // Four bytes a pixel. Widening `width` first keeps the multiplication out of int range limits.
  std::vector<uint8_t> expected(size_t(width) * height * 4), scratch;
  clipveil::renderFrame(reader, 0, scratch, expected.data());

  // As large as the clip, so screen pixel (x, y) is compared with clip pixel (x, y) without
  // scaling.
  const QRect area(120, 90, width, height);
  // Must come before show(): this is the reference for the transparent pixels.
  const QImage before = grab(area);

  auto controller = co_await moxie::services::ClipveilController::open(invoke, matte.string());
  window.setGeometry(area);
  auto* view = new moxie::pet_window::ClipveilView(window.engine().textures(),
                                                   controller->textureId(), &window);
  // Subscribed before show(), so the first paint cannot slip by unnoticed.
  auto firstPaint = painted(*view, scope, 1);
  window.show();
  co_await moxie::platform::withTimeout(std::chrono::milliseconds(10'000), firstPaint,
                                        "the clip was never drawn");
  // Give the compositor a moment to put it on the screen.
  co_await moxie::platform::sleepFor(scope, std::chrono::milliseconds(700));

  const QImage shown = grab(area);
  int opaque = 0, opaqueWrong = 0, clear = 0, clearWrong = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // For a clip 200 wide, pixel (5, 2) starts at byte (2 * 200 + 5) * 4 = 1620.
      const uint8_t* p = &expected[(size_t(y) * width + x) * 4];
      const QRgb screen = shown.pixel(x, y);
      // Partly transparent pixels blend with the desktop and are counted in neither group.
      if (p[3] == 255) {
        ++opaque;
        if (!close(qRed(screen), p[0]) || !close(qGreen(screen), p[1]) ||
            !close(qBlue(screen), p[2]))
          ++opaqueWrong;
      } else if (p[3] == 0) {
        ++clear;
        // Compared exactly, so anything else that changes on the desktop inside the area also
        // counts as wrong.
        if (screen != before.pixel(x, y)) ++clearWrong;
      }
    }
  std::printf("frame 0 on screen: %d opaque pixels (%d wrong), %d transparent pixels (%d wrong)\n",
              opaque, opaqueWrong, clear, clearWrong);

  co_await controller->play(true);
  co_await moxie::platform::withTimeout(std::chrono::milliseconds(10'000), painted(*view, scope, 8),
                                        "the clip did not play");
  co_await moxie::platform::sleepFor(scope, std::chrono::milliseconds(300));
  const int frame = co_await controller->currentFrame();
  const QImage playing = grab(area);
  int changed = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (playing.pixel(x, y) != shown.pixel(x, y)) ++changed;
  std::printf("playing: at frame %d of %d, %d pixels changed on screen\n", frame,
              controller->frameCount(), changed);

  // Saved before the verdict, so the pictures are there to look at when a comparison fails.
  before.save(QString::fromStdString((out / "clip-before.png").string()));
  shown.save(QString::fromStdString((out / "clip-frame0.png").string()));
  playing.save(QString::fromStdString((out / "clip-playing.png").string()));
  co_await controller->dispose();

  // The minimum counts keep a blank or fully opaque frame from passing merely because no pixel was
  // wrong.
  const bool ok = opaque > 100 && opaqueWrong == 0 && clear > 100 && clearWrong == 0 && frame > 0 &&
                  changed > 0;
  g_status = ok ? 0 : 1;
  QCoreApplication::exit(g_status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: clip_view_e2e MATTE OUT_DIR\n");
    return 2;
  }
  // Checked before QApplication is constructed, which would abort without a display.
  if (qEnvironmentVariableIsEmpty("DISPLAY")) return 77;
  // Qt reads this at startup. At scale 1, window coordinates and screenshot pixels coincide.
  qputenv("QT_SCALE_FACTOR", "1");
  QApplication application(argc, argv);
  // Otherwise closing the window could end the event loop with status 0, which reads as success.
  QApplication::setQuitOnLastWindowClosed(false);
  const fs::path matte = argv[1], out = argv[2];
  fs::create_directories(out);

  auto scheduler = moxie::platform::makeQtScheduler();
  moxie::platform::MultiWindow windows(*scheduler);
  // Set before createWindow(), so the plugin is registered by the time check() calls its channel.
  windows.setWindowCreatedCallback([](HostWindow& window) {
    ClipveilPluginCApiRegisterWithRegistrar(moxie::engine::handleOf(window.engine().registrar()));
  });
  windows.setWindowMain([&](HostWindow& window) -> QCoro::Task<> {
    // Placed exactly where the screenshots are taken, above everything, without a frame.
    window.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::X11BypassWindowManagerHint);
    // Lets the desktop show through where the clip is transparent, which the `clear` count relies
    // on.
    window.setAttribute(Qt::WA_TranslucentBackground);
    try {
      co_await check(window, matte, out);
    } catch (const std::exception& error) {
      std::printf("failed: %s\n", error.what());
      QCoreApplication::exit(1);
    }
  });
  windows.createWindow(QStringLiteral("clip"), false);
  // Ends the event loop with a failure if check() never reaches an exit call.
  QTimer::singleShot(60'000, [] {
    std::printf("gave up after a minute\n");
    QCoreApplication::exit(1);
  });
  const int status = QApplication::exec();
  windows.destroyAll();
  return status;
}
