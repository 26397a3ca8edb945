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

TEST(Messenger, AnswersNotImplementedWithoutAHandler) {
  Engine engine;
  auto reply = engine.messenger().invoke("moxie.clipveil/methods", {"abiVersion", std::nullopt});
  ASSERT_TRUE(reply.isSettled());
  EXPECT_EQ(reply.await_resume().kind, MethodReply::Kind::notImplemented);
}

TEST(Messenger, AResultDroppedWithoutAnAnswerMeansNotImplemented) {
  Engine engine;
  std::unique_ptr<engine::MethodResult> kept;
  engine.messenger().setMethodCallHandler(
      "c", [&](const MethodCall&, auto result) { kept = std::move(result); });
  auto reply = engine.messenger().invoke("c", {"m", EncodableValue()});
  EXPECT_FALSE(reply.isSettled());  // answered later, as a plugin with a worker would
  kept->error("code", "message", int32_t(-3));
  ASSERT_TRUE(reply.isSettled());
  EXPECT_EQ(reply.await_resume().kind, MethodReply::Kind::error);
  EXPECT_EQ(reply.await_resume().details, EncodableValue(int32_t(-3)));

  auto dropped = engine.messenger().invoke("c", {"m", EncodableValue()});
  kept.reset();
  EXPECT_EQ(dropped.await_resume().kind, MethodReply::Kind::notImplemented);
}

TEST(ClipPlugin, RegistersItsChannelAndLeavesWithTheEngine) {
  auto engine = std::make_unique<Engine>();
  ClipveilPluginCApiRegisterWithRegistrar(engine::handleOf(engine->registrar()));
  EXPECT_EQ(engine->registrar().pluginCount(), 1u);
  auto reply = engine->messenger().invoke("moxie.clipveil/methods", {"abiVersion", std::nullopt});
  ASSERT_EQ(reply.await_resume().kind, MethodReply::Kind::success);
  EXPECT_EQ(reply.await_resume().value, EncodableValue(int32_t(1)));
  engine.reset();  // destroys the plugin, which removes its handler first
}

TEST(TextureRegistrar, MarksFromAnyThreadArriveOnTheGuiThread) {
  TextureRegistrar textures;
  engine::PixelBuffer frame{nullptr, 2, 3};
  const auto a = textures.registerTexture([&](size_t, size_t) { return &frame; });
  const auto b = textures.registerTexture([](size_t, size_t) { return nullptr; });
  EXPECT_NE(a, b);
  EXPECT_EQ(textures.frame(a, 10, 10), &frame);
  EXPECT_FALSE(textures.markTextureFrameAvailable(999));

  QSignalSpy spy(&textures, &TextureRegistrar::frameAvailable);
  std::thread worker([&] { EXPECT_TRUE(textures.markTextureFrameAvailable(a)); });
  worker.join();
  EXPECT_EQ(spy.count(), 0);  // delivered by the event loop, not inside the worker's call
  QCoreApplication::processEvents();
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toLongLong(), a);
}

TEST(TextureRegistrar, UnregisterConfirmsAfterTheLastPaintCouldRead) {
  TextureRegistrar textures;
  int calls = 0;
  const auto id = textures.registerTexture([&](size_t, size_t) {
    ++calls;
    return nullptr;
  });
  bool confirmed = false;
  textures.unregisterTexture(id, [&] { confirmed = true; });
  EXPECT_FALSE(confirmed);
  EXPECT_EQ(textures.frame(id, 1, 1), nullptr);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(textures.markTextureFrameAvailable(id));
  QCoreApplication::processEvents();
  EXPECT_TRUE(confirmed);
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
