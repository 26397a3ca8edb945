// The app's side of the clip plugin, against the real plugin in a real window's engine: the
// channel client and the texture view.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include "clipveil/clipveil_plugin_c_api.h"
#include "manual_time.h"
#include "matte/matte_file.h"
#include "moxie/platform/multi_window.h"
#include "pet_window/clipveil_view.h"
#include "run.h"
#include "services/clipveil_client.h"
#include "temp_folder.h"

namespace moxie::services {
namespace {

using platform::HostWindow;
using testing::ManualTime;
using testing::TempFolder;

// A 16 × 16 clip whose frames are a red square in the top-left quarter, frame k shifted k pixels
// to the right.
std::filesystem::path writeClip(const std::filesystem::path& file, int frames) {
  ::clipveil::MatteWriter writer;
  EXPECT_TRUE(writer.open(file, 16, 16, ::clipveil::kTimescale));
  std::vector<uint8_t> red(8 * 8 * 4);
  for (size_t i = 0; i < red.size(); i += 4) {
    red[i] = 0;        // B
    red[i + 1] = 0;    // G
    red[i + 2] = 255;  // R
    red[i + 3] = 255;  // A
  }
  for (int k = 0; k < frames; ++k)
    EXPECT_TRUE(writer.append(red.data(), k * 400000, 400000, {uint16_t(k), 0, 8, 8}));
  EXPECT_TRUE(writer.finalize("{}"));
  return file;
}

// One window with the clip plugin in its engine, as the host makes it.
struct Window {
  ManualTime time;
  platform::MultiWindow windows{time};
  HostWindow* window = nullptr;

  Window() {
    windows.setWindowCreatedCallback([](HostWindow& w) {
      ClipveilPluginCApiRegisterWithRegistrar(engine::handleOf(w.engine().registrar()));
    });
    window = windows.window(windows.createWindow("pet", false));
    window->resize(32, 32);
  }
  PluginInvoker invoker() {
    return [w = window](engine::MethodCall call) {
      return platform::invokePlugin(*w, kClipveilChannel, std::move(call));
    };
  }
  // Runs the event loop (replies of the plugin's threads) and the scope (resumptions) until
  // `future` settles.
  template <typename T>
  T await(const platform::Future<T>& future) {
    QElapsedTimer patience;
    patience.start();
    while (!future.isSettled() && patience.elapsed() < 20'000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      time.runPending();
    }
    return future.result();
  }
  template <typename T>
  T run(QCoro::Task<T> task) {
    return await(testing::start(window->scope(), std::move(task)));
  }
};

TEST(ClipveilClient, OpensDrawsAnswersHitTestsAndDisposes) {
  TempFolder dir;
  Window w;
  const auto file = writeClip(dir / "clip.moxmat", 3);
  auto controller = w.run(ClipveilController::open(w.invoker(), file.string()));
  EXPECT_EQ(controller->frameCount(), 3);
  EXPECT_GT(controller->textureId(), 0);

  // The view fills its parent and draws frame 0, stretched to the window: the red square covers
  // the top-left quarter.
  auto* view = new pet_window::ClipveilView(w.window->engine().textures(), controller->textureId(),
                                            w.window);
  EXPECT_EQ(view->geometry(), w.window->rect());
  int painted = 0;
  QObject::connect(view, &pet_window::ClipveilView::framePainted, [&] { ++painted; });
  QImage shot = view->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  EXPECT_EQ(painted, 1);
  EXPECT_EQ(shot.pixel(4, 4), qRgba(255, 0, 0, 255));
  EXPECT_EQ(qAlpha(shot.pixel(24, 24)), 0);
  view->setMirrored(true);
  shot = view->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  EXPECT_EQ(shot.pixel(27, 4), qRgba(255, 0, 0, 255));
  EXPECT_EQ(qAlpha(shot.pixel(4, 4)), 0);
  w.window->show();
  w.window->resize(48, 48);
  EXPECT_EQ(view->geometry(), w.window->rect());

  // The frame drawn is what the hit test knows.
  EXPECT_TRUE(w.run(controller->opaqueAt(0.2, 0.2)));
  EXPECT_FALSE(w.run(controller->opaqueAt(0.8, 0.8)));
  EXPECT_EQ(w.run(controller->currentFrame()), 0);

  w.run(controller->dispose());
  EXPECT_FALSE(w.window->engine().textures().isRegistered(controller->textureId()));
  painted = 0;
  view->grab();
  EXPECT_EQ(painted, 0);  // a view outliving its texture draws nothing
  try {
    w.run(controller->currentFrame());
    ADD_FAILURE() << "no error";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), "no_clip");
  }
}

TEST(ClipveilClient, PluginErrorsSurfaceWithTheirCodes) {
  TempFolder dir;
  Window w;
  const auto missing = (dir / "missing.moxmat").string();
  try {
    w.run(ClipveilController::open(w.invoker(), missing));
    ADD_FAILURE() << "opened";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), "open_failed");
    EXPECT_EQ(std::string(error.what()), "cannot read moxmat: " + missing);
  }
  // A build on the plugin's worker, answered through the engine's thread.
  try {
    w.run(clipveil::prepare(w.invoker(), (dir / "none.mp4").string(), (dir / "x").string()));
    ADD_FAILURE() << "built";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), "prepare_failed");
    EXPECT_EQ(std::string(error.what()), "cannot open source video");
    EXPECT_EQ(error.details(), EncodableValue(int32_t(-1)));
  }
}

// A clip of soft random content, as keyed clips are: premultiplied, each frame in its own box.
std::filesystem::path writeSoftClip(const std::filesystem::path& file, int edge, int frames) {
  ::clipveil::MatteWriter writer;
  EXPECT_TRUE(writer.open(file, uint32_t(edge), uint32_t(edge), ::clipveil::kTimescale));
  uint32_t seed = 3;
  for (int k = 0; k < frames; ++k) {
    const ::clipveil::ContentBox box{uint16_t(4 + k), uint16_t(10), uint16_t(edge / 2),
                                     uint16_t(edge - 20)};
    std::vector<uint8_t> pixels(size_t(box.w) * box.h * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
      seed = seed * 1664525u + 1013904223u;
      const uint8_t a = uint8_t(seed >> 24);
      for (size_t c = 0; c < 3; ++c) pixels[i + c] = uint8_t((seed >> (8 * c)) % (a + 1u));
      pixels[i + 3] = a;
    }
    EXPECT_TRUE(writer.append(pixels.data(), k * 416'666, 416'666, box));
  }
  EXPECT_TRUE(writer.finalize("{}"));
  return file;
}

// A copy made at the size shown is drawn without scaling and looks exactly like the matte file
// scaled as it is drawn, mirrored or not; it takes over where the other stands.
TEST(ClipveilClient, ASizedCopyLooksExactlyLikeTheScaledMatteFile) {
  TempFolder dir;
  Window w;
  w.window->resize(45, 45);
  const auto matte = writeSoftClip(dir / "clip.moxmat", 120, 4);
  const auto copyFile = dir / "clip-45.moxmat";
  EXPECT_EQ(w.run(clipveil::prepareSized(w.invoker(), matte.string(), copyFile.string(), 45)), 0);
  auto full = w.run(ClipveilController::open(w.invoker(), matte.string()));
  auto sized = w.run(ClipveilController::open(w.invoker(), copyFile.string()));
  EXPECT_EQ(full->width(), 120);
  EXPECT_EQ(sized->width(), 45);
  auto& textures = w.window->engine().textures();
  auto* fromFull = new pet_window::ClipveilView(textures, full->textureId(), w.window);
  auto* fromCopy = new pet_window::ClipveilView(textures, sized->textureId(), w.window);
  const auto shot = [](QWidget* view) {
    return view->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  };
  for (const int32_t frame : {0, 2, 1, 3}) {
    EXPECT_EQ(w.run(full->seek(frame)), frame);
    EXPECT_EQ(w.run(sized->seek(frame)), frame);
    QCoreApplication::processEvents();
    for (const bool mirrored : {false, true}) {
      fromFull->setMirrored(mirrored);
      fromCopy->setMirrored(mirrored);
      const QImage expected = shot(fromFull);
      EXPECT_GT(qAlpha(expected.pixel(mirrored ? 32 : 12, 22)), 0) << frame;
      EXPECT_TRUE(shot(fromCopy) == expected) << "frame " << frame << " mirrored " << mirrored;
    }
  }
  // The copy's hit mask comes from the pixels it draws.
  EXPECT_EQ(w.run(sized->opaqueAt(0.3, 0.5)), w.run(full->opaqueAt(0.3, 0.5)));
  EXPECT_FALSE(w.run(sized->opaqueAt(0.95, 0.95)));
  // A copy that cannot be made says why.
  try {
    w.run(clipveil::prepareSized(w.invoker(), (dir / "none.moxmat").string(), (dir / "x").string(),
                                 45));
    ADD_FAILURE() << "made";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), "prepare_failed");
    EXPECT_EQ(std::string(error.what()), "cannot read moxmat");
  }
  w.run(full->dispose());
  w.run(sized->dispose());
}

// A frame of the view's own size in the window's order is copied, not scaled; it draws exactly what
// the scaling path draws of the same pixels, whatever its box (the default one reaches past the
// buffer, a producer may give only where it starts).
TEST(ClipveilClient, AFrameOfTheViewsSizeIsDrawnAsTheScaledOneWhateverItsBox) {
  Window w;
  auto& textures = w.window->engine().textures();
  // The view's size in device pixels, so that the bgra frames take the unscaled path at any scale.
  const size_t kEdge = size_t(qRound(w.window->width() * w.window->devicePixelRatioF()));
  std::vector<uint8_t> bgra(kEdge * kEdge * 4), rgba(bgra.size());
  for (size_t i = 0; i < bgra.size(); i += 4) {
    const uint8_t a = uint8_t(55 + i % 200);
    bgra[i] = uint8_t(a / 3), bgra[i + 1] = uint8_t(a / 2), bgra[i + 2] = a, bgra[i + 3] = a;
    rgba[i] = bgra[i + 2], rgba[i + 1] = bgra[i + 1], rgba[i + 2] = bgra[i], rgba[i + 3] = a;
  }
  const auto shot = [&](const std::vector<uint8_t>& pixels, engine::PixelOrder order,
                        engine::PixelBuffer box, bool mirrored) {
    box.buffer = pixels.data();
    box.width = box.height = kEdge;
    box.order = order;
    const int64_t id = textures.registerTexture([&box](size_t, size_t) { return &box; });
    auto* view = new pet_window::ClipveilView(textures, id, w.window);
    view->setMirrored(mirrored);
    const QImage image =
        view->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    delete view;
    textures.unregisterTexture(id, {});
    return image;
  };
  const struct {
    size_t x, y, width, height;
  } boxes[] = {
      {0, 0, SIZE_MAX, SIZE_MAX}, {5, 7, SIZE_MAX, SIZE_MAX}, {31, 0, 1, SIZE_MAX}, {3, 4, 10, 9},
      {20, 20, 40, 40},           {SIZE_MAX, 0, 1, 1},        {40, 2, 5, 5},        {0, 0, 0, 0}};
  for (const auto& b : boxes) {
    for (const bool mirrored : {false, true}) {
      const engine::PixelBuffer box{nullptr, 0, 0, b.x, b.y, b.width, b.height};
      const QImage copied = shot(bgra, engine::PixelOrder::bgra, box, mirrored);
      EXPECT_TRUE(copied == shot(rgba, engine::PixelOrder::rgba, box, mirrored))
          << b.x << "," << b.y << " " << b.width << "×" << b.height << " mirrored " << mirrored;
    }
  }
}

// Moved to a screen of another scale, its size unchanged, a view draws what a view made there
// draws, not its old picture at the new scale.
TEST(ClipveilClient, AViewMovedToAnotherScaleDrawsAsOneMadeThere) {
  const auto screens = QGuiApplication::screens();
  const auto other = std::find_if(screens.begin(), screens.end(), [&](QScreen* screen) {
    return screen->devicePixelRatio() != screens.front()->devicePixelRatio();
  });
  if (other == screens.end()) GTEST_SKIP() << "needs two screens of different scales";
  Window w;
  auto& textures = w.window->engine().textures();
  constexpr size_t kEdge = 32;
  std::vector<uint8_t> pixels(kEdge * kEdge * 4);
  for (size_t i = 0; i < pixels.size(); i += 4)
    pixels[i] = pixels[i + 3] = uint8_t(64 + (i / 4) % kEdge * 4);
  const engine::PixelBuffer frame{pixels.data(),           kEdge, kEdge, 3, 5, 17, 11,
                                  engine::PixelOrder::bgra};
  const int64_t id = textures.registerTexture([&frame](size_t, size_t) { return &frame; });
  const auto shown = [&](QScreen* screen, QWidget& parent, bool mirrored) {
    parent.resize(int(kEdge), int(kEdge));
    parent.setScreen(screen);
    parent.move(screen->geometry().topLeft());
    parent.show();
    auto* view = new pet_window::ClipveilView(textures, id, &parent);
    view->setMirrored(mirrored);
    view->show();
    return view;
  };
  const auto shot = [](QWidget* view) {
    return view->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  };
  for (const bool mirrored : {false, true}) {
    QWidget moved, made;
    auto* before = shown(screens.front(), moved, mirrored);
    shot(before);
    moved.setScreen(*other);
    moved.move((*other)->geometry().topLeft());
    EXPECT_TRUE(shot(before) == shot(shown(*other, made, mirrored))) << "mirrored " << mirrored;
  }
  textures.unregisterTexture(id, {});
}

}  // namespace
}  // namespace moxie::services
