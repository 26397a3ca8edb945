#include <gtest/gtest.h>

#include "manual_time.h"
#include "moxie/platform/window_channels.h"
#include "run.h"
#include "services/window_channel_transport.h"

namespace moxie::services {
namespace {

using engine::EncodableMap;
using platform::ChannelError;
using platform::ChannelHub;
using platform::Millis;
using platform::TimeoutError;
using testing::ManualTime;
using testing::start;
using testing::valueOf;

struct Windows {
  ManualTime time;
  ChannelHub hub{time};
  WindowChannelTransport pet{hub.open("moxie/pet", 0), time};
  WindowChannelTransport library{hub.open("moxie/pet", 1), time};
};

QCoro::Task<EncodableValue> echo(const std::string& method,
                                 const std::optional<EncodableValue>& argument) {
  EncodableMap reply{{"method", method}, {"argument", argument.value_or(EncodableValue("none"))}};
  co_return reply;
}

TEST(WindowChannel, DeliversACopyAfterTheCurrentEventAndReturnsTheReply) {
  Windows w;
  w.pet.setHandler(echo);
  EncodableMap argument{{"petId", "a"}};
  auto reply = start(w.library.invoke("adopt", EncodableValue(argument), Millis(3000)));
  argument.clear();
  EXPECT_FALSE(reply.isSettled());  // never inside the sender's own call
  w.time.runPending();
  ASSERT_TRUE(reply.isSettled());
  const auto value = valueOf(reply);
  const auto& map = value.as<EncodableMap>();
  EXPECT_EQ(map.at("method"), EncodableValue("adopt"));
  EXPECT_EQ(map.at("argument"), EncodableValue(EncodableMap{{"petId", "a"}}));
}

TEST(WindowChannel, NoArgumentStaysDistinctFromNull) {
  Windows w;
  w.pet.setHandler(echo);
  auto none = start(w.library.invoke("getState", std::nullopt, Millis(3000)));
  auto null = start(w.library.invoke("getState", EncodableValue(), Millis(3000)));
  w.time.runPending();
  EXPECT_EQ(valueOf(none).as<EncodableMap>().at("argument"), EncodableValue("none"));
  EXPECT_TRUE(valueOf(null).as<EncodableMap>().at("argument").isNull());
}

TEST(WindowChannel, FailsWhenThePeerIsAbsentHasNoHandlerOrFails) {
  ManualTime time;
  ChannelHub hub(time);
  WindowChannelTransport alone(hub.open("moxie/hud", 0), time);
  auto absent = start(alone.invoke("hudShow", std::nullopt, Millis(500)));
  time.runPending();
  EXPECT_THROW(valueOf(absent), ChannelError);

  // The other end exists but answers nothing yet.
  WindowChannelTransport hud(hub.open("moxie/hud", 2), time);
  auto noHandler = start(alone.invoke("hudShow", std::nullopt, Millis(500)));
  time.runPending();
  EXPECT_THROW(valueOf(noHandler), ChannelError);

  hud.setHandler(
      [](const std::string&, const std::optional<EncodableValue>&) -> QCoro::Task<EncodableValue> {
        throw std::runtime_error("kaputt");
        co_return EncodableValue();
      });
  auto failing = start(alone.invoke("hudShow", std::nullopt, Millis(500)));
  time.runPending();
  try {
    valueOf(failing);
    ADD_FAILURE() << "no error";
  } catch (const ChannelError& error) {
    EXPECT_NE(std::string(error.what()).find("kaputt"), std::string::npos);
  }
}

TEST(WindowChannel, TimesOutAtTheCallersLimitAndDropsTheLateReply) {
  Windows w;
  platform::Promise<EncodableValue> answer;
  w.pet.setHandler([&answer](const std::string&,
                             const std::optional<EncodableValue>&) -> QCoro::Task<EncodableValue> {
    co_return co_await answer.future();
  });
  auto reply = start(w.library.invoke("login", std::nullopt, Millis(25000)));
  w.time.advance(Millis(24999));
  EXPECT_FALSE(reply.isSettled());
  w.time.advance(Millis(1));
  ASSERT_TRUE(reply.isSettled());
  EXPECT_THROW(valueOf(reply), TimeoutError);
  answer.resolve(EncodableValue(true));  // arrives too late and changes nothing
  EXPECT_THROW(valueOf(reply), TimeoutError);
}

TEST(WindowChannel, BothDirectionsAndLeavingTheChannel) {
  Windows w;
  w.pet.setHandler(echo);
  w.library.setHandler(echo);
  auto toLibrary = start(w.pet.invoke("stateChanged", EncodableValue(1), Millis(3000)));
  w.time.runPending();
  EXPECT_EQ(valueOf(toLibrary).as<EncodableMap>().at("method"), EncodableValue("stateChanged"));

  ManualTime time;
  ChannelHub hub(time);
  WindowChannelTransport pet(hub.open("moxie/pet", 0), time);
  auto library = std::make_unique<WindowChannelTransport>(hub.open("moxie/pet", 1), time);
  library->setHandler(echo);
  auto call = start(pet.invoke("stateChanged", std::nullopt, Millis(3000)));
  library.reset();  // the library window closes before the call is delivered
  time.runPending();
  EXPECT_THROW(valueOf(call), ChannelError);
}

}  // namespace
}  // namespace moxie::services
