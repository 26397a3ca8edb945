#include <atomic>
#include <thread>

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "clipveil/clipveil_plugin_c_api.h"
#include "moxie/host/engine.h"

namespace moxie::host {
namespace {

using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodCall;

// Every answer the app side got, in order.
struct Replies {
  std::vector<MethodReply> got;
  ReplyHandler handler() {
    return [this](MethodReply reply) { got.push_back(std::move(reply)); };
  }
};

TEST(EncodableValue, IntegerWidthsStayApartAndMissingKeysAreNamed) {
  EncodableMap arguments{{"textureId", int32_t(7)}, {"loop", true}};
  EXPECT_THROW(engine::requiredArgument<int64_t>(arguments, "textureId"), std::bad_variant_access);
  EXPECT_EQ(engine::requiredArgument<int32_t>(arguments, "textureId"), 7);
  try {
    engine::requiredArgument<bool>(arguments, "missing");
    ADD_FAILURE();
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "invalid map<K, T> key");
  }
  EXPECT_NE(EncodableValue(int32_t(1)), EncodableValue(int64_t(1)));
  EXPECT_TRUE(std::holds_alternative<std::string>(EncodableValue("text")));
}

TEST(Messenger, AnswersOnTheEngineThreadWhoeverAnswers) {
  Engine engine;
  Replies replies;
  engine.messenger().invoke("moxie.clipveil/methods", {"abiVersion", std::nullopt},
                            replies.handler());
  ASSERT_EQ(replies.got.size(), 1u);  // no handler: not implemented, at once
  EXPECT_EQ(replies.got[0].kind, MethodReply::Kind::notImplemented);

  std::vector<std::unique_ptr<engine::MethodResult>> kept;
  engine.messenger().setMethodCallHandler(
      "c", [&](const MethodCall&, auto result) { kept.push_back(std::move(result)); });
  for (int i = 0; i < 3; ++i)
    engine.messenger().invoke("c", {"m", std::nullopt}, replies.handler());
  kept[0]->error("code", "message", int32_t(-3));  // on this thread: at once
  ASSERT_EQ(replies.got.size(), 2u);
  EXPECT_EQ(replies.got[1].kind, MethodReply::Kind::error);
  EXPECT_EQ(replies.got[1].details, EncodableValue(int32_t(-3)));

  // From a worker, as a plugin's prepare queue answers: delivered by the event loop.
  std::thread worker([&] {
    kept[1]->success(int32_t(5));
    kept[2].reset();  // dropped unanswered: not implemented
  });
  worker.join();
  EXPECT_EQ(replies.got.size(), 2u);
  QCoreApplication::processEvents();
  ASSERT_EQ(replies.got.size(), 4u);
  EXPECT_EQ(replies.got[2].value, EncodableValue(int32_t(5)));
  EXPECT_EQ(replies.got[3].kind, MethodReply::Kind::notImplemented);
}

// A plugin that holds on to results and answers them when it goes, as one with a queue might.
struct HoldingPlugin : engine::Plugin {
  explicit HoldingPlugin(engine::PluginRegistrar& registrar) {
    registrar.messenger().setMethodCallHandler(
        "hold", [this](const MethodCall&, auto result) { held.push_back(std::move(result)); });
  }
  std::vector<std::unique_ptr<engine::MethodResult>> held;
};

TEST(Engine, NoAnswerAndNoPostedTaskArrivesAfterTheEngineIsGone) {
  Replies replies;
  std::atomic<int> ran = 0;
  std::atomic<int> destroyed = 0;
  struct Counted {
    std::atomic<int>& destroyed;
    ~Counted() { ++destroyed; }
  };
  {
    Engine engine;
    auto plugin = std::make_unique<HoldingPlugin>(engine.registrar());
    auto& holding = *plugin;
    engine.registrar().addPlugin(std::move(plugin));
    engine.messenger().invoke("hold", {"m", std::nullopt}, replies.handler());
    // A worker answers and posts, then the engine goes before the event loop runs again.
    std::thread worker([&] {
      holding.held[0]->success(1);
      engine.registrar().post([&ran, c = std::make_shared<Counted>(destroyed)] { ++ran; });
    });
    worker.join();
  }
  QCoreApplication::processEvents();
  EXPECT_TRUE(replies.got.empty());
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(destroyed, 1);  // discarded, not leaked
}

TEST(PluginRegistrar, PostRunsTasksOnTheEngineThreadInOrder) {
  Engine engine;
  std::vector<int> order;
  std::thread::id ranOn;
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i)
      engine.registrar().post([&, i] {
        order.push_back(i);
        ranOn = std::this_thread::get_id();
      });
  });
  worker.join();
  EXPECT_TRUE(order.empty());
  QCoreApplication::processEvents();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// Workers keep posting and marking while the engine thread runs their tasks, unregisters the
// textures and finally goes: under the race detector, every hand-over must be ordered.
TEST(Engine, WorkersPostAndMarkWhileTheEngineRunsUnregistersAndGoes) {
  for (int round = 0; round < 5; ++round) {
    auto engine = std::make_unique<Engine>();
    auto& registrar = engine->registrar();
    auto& textures = engine->textures();
    std::vector<int64_t> ids;
    for (int i = 0; i < 3; ++i)
      ids.push_back(textures.registerTexture([](size_t, size_t) { return nullptr; }));
    std::atomic<int> ran = 0;
    std::atomic<int> finished = 0;
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w)
      workers.emplace_back([&, w] {
        for (int i = 0; i < 2000; ++i) {
          registrar.post([&ran, payload = std::make_shared<std::vector<int>>(8, w)] {
            ran += (*payload)[0] + 1;
          });
          for (auto id : ids) textures.markTextureFrameAvailable(id);
        }
        ++finished;
      });
    for (int i = 0; finished < 2; ++i) {
      QCoreApplication::processEvents();
      if (i == 50)
        for (auto id : ids) textures.unregisterTexture(id, {});
    }
    // As a plugin does in its destructor, the workers are joined before the engine goes.
    for (auto& worker : workers) worker.join();
    engine.reset();
    QCoreApplication::processEvents();
    EXPECT_GT(ran, 0);
  }
}

TEST(ClipPlugin, RegistersItsChannelAndLeavesWithTheEngine) {
  auto engine = std::make_unique<Engine>();
  ClipveilPluginCApiRegisterWithRegistrar(engine::handleOf(engine->registrar()));
  EXPECT_EQ(engine->registrar().pluginCount(), 1u);
  Replies replies;
  engine->messenger().invoke("moxie.clipveil/methods", {"abiVersion", std::nullopt},
                             replies.handler());
  ASSERT_EQ(replies.got.size(), 1u);
  ASSERT_EQ(replies.got[0].kind, MethodReply::Kind::success);
  EXPECT_EQ(replies.got[0].value, EncodableValue(int32_t(1)));
  engine.reset();  // destroys the plugin, which removes its handler first
}

TEST(TextureRegistrar, MarksFromAnyThreadArriveCoalescedOnTheGuiThread) {
  TextureRegistrar textures;
  engine::PixelBuffer frame{nullptr, 2, 3};
  const auto a = textures.registerTexture([&](size_t, size_t) { return &frame; });
  const auto b = textures.registerTexture([](size_t, size_t) { return nullptr; });
  EXPECT_NE(a, b);
  EXPECT_EQ(textures.frame(a, 10, 10), &frame);
  EXPECT_FALSE(textures.markTextureFrameAvailable(999));

  QSignalSpy spy(&textures, &TextureRegistrar::frameAvailable);
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(textures.markTextureFrameAvailable(a));
    EXPECT_TRUE(textures.markTextureFrameAvailable(b));
  });
  worker.join();
  EXPECT_EQ(spy.count(), 0);  // delivered by the event loop, not inside the worker's call
  QCoreApplication::processEvents();
  ASSERT_EQ(spy.count(), 2);  // one repaint per texture however many marks
  EXPECT_EQ(spy.at(0).at(0).toLongLong(), a);
  EXPECT_EQ(spy.at(1).at(0).toLongLong(), b);
  // Once delivered, the next mark schedules the next repaint.
  textures.markTextureFrameAvailable(a);
  QCoreApplication::processEvents();
  EXPECT_EQ(spy.count(), 3);
}

// Marks keep arriving from two threads while the engine thread delivers them, and textures come
// and go between deliveries: under the race detector, every wake-up must be ordered.
TEST(TextureRegistrar, MarksFromThreadsWhileTexturesComeAndGoAreHandedOverCleanly) {
  auto textures = std::make_unique<TextureRegistrar>();
  std::vector<std::atomic<int64_t>> ids(4);
  for (auto& id : ids) id = textures->registerTexture([](size_t, size_t) { return nullptr; });
  int delivered = 0;
  QObject::connect(textures.get(), &TextureRegistrar::frameAvailable, [&](qint64) {
    if (++delivered % 7 != 0) return;
    auto& id = ids[size_t(delivered / 7) % ids.size()];
    textures->unregisterTexture(id, {});
    id = textures->registerTexture([](size_t, size_t) { return nullptr; });
  });
  std::atomic<bool> stop = false;
  std::vector<std::thread> markers;
  for (int m = 0; m < 2; ++m)
    markers.emplace_back([&] {
      while (!stop)
        for (auto& id : ids) textures->markTextureFrameAvailable(id);
    });
  while (delivered < 2000) QCoreApplication::processEvents();
  stop = true;
  for (auto& marker : markers) marker.join();
  textures.reset();
  QCoreApplication::processEvents();
  EXPECT_GE(delivered, 2000);
}

TEST(TextureRegistrar, AMarkRacingAnUnregisterNeverReachesAView) {
  TextureRegistrar textures;
  int calls = 0;
  const auto id = textures.registerTexture([&](size_t, size_t) {
    ++calls;
    return nullptr;
  });
  QSignalSpy spy(&textures, &TextureRegistrar::frameAvailable);
  std::thread worker([&] { textures.markTextureFrameAvailable(id); });
  worker.join();
  bool confirmed = false;
  textures.unregisterTexture(id, [&] { confirmed = true; });
  EXPECT_FALSE(confirmed);
  EXPECT_EQ(textures.frame(id, 1, 1), nullptr);
  EXPECT_FALSE(textures.markTextureFrameAvailable(id));
  QCoreApplication::processEvents();
  EXPECT_TRUE(confirmed);
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(calls, 0);
}

TEST(PluginRegistrar, DestroysPluginsInReverseOrder) {
  std::vector<int> order;
  struct Recorder : engine::Plugin {
    Recorder(std::vector<int>& order, int n) : order(order), n(n) {}
    ~Recorder() override { order.push_back(n); }
    std::vector<int>& order;
    int n;
  };
  {
    Engine engine;
    engine.registrar().addPlugin(std::make_unique<Recorder>(order, 1));
    engine.registrar().addPlugin(std::make_unique<Recorder>(order, 2));
  }
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace moxie::host
