// The pet window's own pieces on a real desktop with 布偶: it boots standing, plays "feed" (keyed
// on first use by the real plugin), and returns to "stand" by itself when the clip has ended.
//
//   pet_feed_e2e BUILTIN_PETS WORK_DIR
//
// Exits 0 when it did, 1 otherwise, 77 without a display.
#include <cstdio>
#include <filesystem>

#include <QApplication>

#include "moxie/platform/async.h"
#include "moxie/platform/multi_window.h"
#include "pet_parts.h"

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
  auto& parts = window.keep(std::make_unique<e2e::PetParts>(window, pets, work));
  auto& controller = parts.controller;
  auto& player = parts.player;
  window.setGeometry(200, 200, 360, 360);
  parts.showScreen();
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
  return e2e::runHarness(argc, argv, "pet_feed_e2e", std::chrono::milliseconds(90'000), feed);
}
