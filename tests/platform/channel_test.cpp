/*
 * Tests calls between two windows that share a named channel, on a hand-driven clock. One window's
 * end invokes a method, the hub delivers it to the handler of the other end once the clock runs
 * its queue, and the reply or error comes back the same way. Each window has its own scope, so
 * either side can go away separately while a call is under way. Absent peers, missing handlers,
 * failing handlers and departed windows reach the caller as ChannelError, while an exceeded limit
 * is a TimeoutError.
 */
#include <gtest/gtest.h>

#include "manual_time.h"
#include "moxie/platform/window_channels.h"
#include "run.h"

namespace moxie::platform {
namespace {

using engine::EncodableMap;
using testing::ManualTime;
using testing::start;
using testing::valueOf;

// Two windows on one channel, each with its own scope.
struct Windows {
  // The order of these members matters: the channels are destroyed first, then the scopes and the
  // hub, and last the clock they were built on.
  ManualTime time;
  ChannelHub hub{time};
  Scope petScope{time};
  Scope libraryScope{time};
  std::unique_ptr<WindowChannel> pet = hub.open("moxie/pet", 0, petScope);
  std::unique_ptr<WindowChannel> library = hub.open("moxie/pet", 1, libraryScope);

  // A call from the library window with the caller's time limit.
  Future<EncodableValue> call(std::string method, std::optional<EncodableValue> argument,
                              Millis limit = Millis(3000)) {
    // The invocation yields a reply and a cancel function. The latter becomes the time-out's hook,
    // so giving up also withdraws the call from the channel.
    auto pending = library->invoke(std::move(method), std::move(argument));
    // The wait runs in the caller's scope, so closing the library window would end it, whatever
    // the pet window does.
    return start(libraryScope, [](ChannelCall c, Millis limit) -> QCoro::Task<EncodableValue> {
      co_return co_await withTimeout(limit, c.reply, "timed out", c.cancel);
    }(pending, limit));
  }
};

QCoro::Task<EncodableValue> echo(const std::string& method,
                                 const std::optional<EncodableValue>& argument) {
  // A missing argument is replaced by the text "none", which lets a test tell it from a null
  // value. Both references are read before any suspension, so they need not outlive the call.
  EncodableMap reply{{"method", method}, {"argument", argument.value_or(EncodableValue("none"))}};
  co_return reply;
}

TEST(WindowChannel, DeliversACopyAfterTheCurrentEventAndReturnsTheReply) {
  Windows w;
  w.pet->setHandler(echo);
  EncodableMap argument{{"petId", "a"}};
  auto reply = w.call("adopt", EncodableValue(argument));
  auto none = w.call("getState", std::nullopt);
  auto null = w.call("getState", EncodableValue());
  // Emptied before delivery: the handler must still see the map as it was when the call was made.
  argument.clear();
  EXPECT_FALSE(reply.isSettled());  // never inside the sender's own call
  // One run of the queue carries all three calls there and their replies back.
  w.time.runPending();
  const auto value = valueOf(reply);
  const auto& map = value.as<EncodableMap>();
  EXPECT_EQ(map.at("method"), EncodableValue("adopt"));
  EXPECT_EQ(map.at("argument"), EncodableValue(EncodableMap{{"petId", "a"}}));
  // No argument stays distinct from a null one.
  EXPECT_EQ(valueOf(none).as<EncodableMap>().at("argument"), EncodableValue("none"));
  EXPECT_TRUE(valueOf(null).as<EncodableMap>().at("argument").isNull());
}

TEST(WindowChannel, FailsWhenThePeerIsAbsentHasNoHandlerFailsOrLeaves) {
  Windows w;
  // Destroying the end is how a window leaves; its place is then free, so the same window can open
  // the channel again below.
  w.pet.reset();
  auto absent = w.call("hudShow", std::nullopt);
  w.time.runPending();
  EXPECT_THROW(valueOf(absent), ChannelError);

  w.pet = w.hub.open("moxie/pet", 0, w.petScope);
  auto noHandler = w.call("hudShow", std::nullopt);
  w.time.runPending();
  EXPECT_THROW(valueOf(noHandler), ChannelError);

  w.pet->setHandler(
      [](const std::string&, const std::optional<EncodableValue>&) -> QCoro::Task<EncodableValue> {
        throw std::runtime_error("kaputt");
        // Unreachable, but it makes the lambda a coroutine. The exception then ends up in the
        // returned task instead of leaving the handler call directly.
        co_return EncodableValue();
      });
  auto failing = w.call("hudShow", std::nullopt);
  w.time.runPending();
  try {
    valueOf(failing);
    ADD_FAILURE() << "no error";
  } catch (const ChannelError& error) {
    // The handler's own message has to survive inside the channel error.
    EXPECT_NE(std::string(error.what()).find("kaputt"), std::string::npos);
  }

  w.pet->setHandler(echo);
  auto leaving = w.call("stateChanged", std::nullopt);
  w.pet.reset();  // the pet window leaves before the call is delivered
  w.time.runPending();
  EXPECT_THROW(valueOf(leaving), ChannelError);
}

TEST(WindowChannel, TimesOutAtTheCallersLimitAndForgetsTheCall) {
  Windows w;
  // Belongs to the pet window's scope because the handler that awaits it runs there.
  Promise<EncodableValue> answer(w.petScope);
  int delivered = 0;
  w.pet->setHandler(
      [&](const std::string&, const std::optional<EncodableValue>&) -> QCoro::Task<EncodableValue> {
        ++delivered;
        co_return co_await answer.future();
      });
  auto reply = w.call("login", std::nullopt, Millis(25000));
  // The limit is exclusive up to its last millisecond: still waiting at 24999 ms, failed at 25000.
  w.time.advance(Millis(24999));
  EXPECT_FALSE(reply.isSettled());
  w.time.advance(Millis(1));
  EXPECT_THROW(valueOf(reply), TimeoutError);
  answer.resolve(EncodableValue(true));  // arrives too late and changes nothing
  w.time.runPending();
  EXPECT_THROW(valueOf(reply), TimeoutError);

  // A call given up before it was delivered is never delivered.
  auto undelivered = w.library->invoke("login", std::nullopt);
  undelivered.cancel();
  w.time.runPending();
  EXPECT_THROW(valueOf(undelivered.reply), ChannelError);
  // The one delivery is the call that timed out; the cancelled one did not reach the handler.
  EXPECT_EQ(delivered, 1);
}

TEST(WindowChannel, AHandlerWhoseWindowGoesAwayFailsTheCall) {
  Windows w;
  Promise<EncodableValue> never(w.petScope);
  w.pet->setHandler(
      [&](const std::string&, const std::optional<EncodableValue>&) -> QCoro::Task<EncodableValue> {
        co_return co_await never.future();
      });
  auto reply = w.call("adopt", std::nullopt);
  w.time.runPending();
  // Only the scope closes; the channel end stays open. The suspended handler is unwound, and that
  // has to become an error for the caller, who would otherwise wait for the full limit.
  w.petScope.close();
  w.time.runPending();
  try {
    valueOf(reply);
    ADD_FAILURE() << "no error";
  } catch (const ChannelError& error) {
    EXPECT_NE(std::string(error.what()).find("went away"), std::string::npos);
  }
}

TEST(WindowChannel, AChannelJoinsExactlyTwoWindows) {
  Windows w;
  Scope hudScope(w.time);
  try {
    // Both places are taken by windows 0 and 1, so opening throws and there is no result to keep.
    w.hub.open("moxie/pet", 2, hudScope);
    ADD_FAILURE() << "a third window joined";
  } catch (const ChannelError& error) {
    EXPECT_STREQ(error.what(), "moxie/pet already joins two windows");
  }
  auto hudEnd = w.hub.open("moxie/hud", 0, w.petScope);
  // Here one place is still free, so the refusal comes from the repeated window number and not
  // from the count.
  EXPECT_THROW(w.hub.open("moxie/hud", 0, w.petScope), ChannelError);  // one window, twice
  // Once one end leaves, another window may take its place.
  w.library.reset();
  auto hud = w.hub.open("moxie/pet", 2, hudScope);
  w.pet->setHandler(echo);
  auto call = hud->invoke("getState", std::nullopt);
  w.time.runPending();
  // The reply is read without a time limit: the newcomer's call reaches the pet window's handler
  // just as the former peer's would.
  EXPECT_EQ(valueOf(call.reply).as<EncodableMap>().at("method"), EncodableValue("getState"));
}

}  // namespace
}  // namespace moxie::platform
