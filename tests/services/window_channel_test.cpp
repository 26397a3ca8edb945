/*
 * Connects two transports to one channel name through a hub on manual time, and checks that a call
 * gets its handler's reply while one left unanswered ends in a timeout error naming the channel,
 * the method and the limit.
 */
#include <gtest/gtest.h>

#include "manual_time.h"
#include "moxie/platform/window_channels.h"
#include "run.h"
#include "services/window_channel_transport.h"

namespace moxie::services {
namespace {

using platform::Millis;
using platform::TimeoutError;
using testing::ManualTime;
using testing::start;
using testing::valueOf;

TEST(WindowChannelTransport, RepliesAndTimesOutWithTheCallNamed) {
  ManualTime time;
  platform::ChannelHub hub(time);
  platform::Scope petScope(time), libraryScope(time);
  WindowChannelTransport pet(hub.open("moxie/pet", 0, petScope));
  WindowChannelTransport library(hub.open("moxie/pet", 1, libraryScope));
  // Never settled, so the handler for "slow" stays suspended and only the time limit can end that
  // call.
  platform::Promise<EncodableValue> slow(petScope);
  pet.setHandler([&](const std::string& method,
                     const std::optional<EncodableValue>&) -> QCoro::Task<EncodableValue> {
    if (method == "slow") co_return co_await slow.future();
    co_return EncodableValue(method);
  });
  auto fast = start(libraryScope, library.invoke("fast", std::nullopt, Millis(500)));
  auto late = start(libraryScope, library.invoke("slow", std::nullopt, Millis(500)));
  time.advance(Millis(500));
  EXPECT_EQ(valueOf(fast), EncodableValue("fast"));
  try {
    valueOf(late);
    // Reached only if valueOf did not throw; without it a missing timeout would pass unnoticed.
    ADD_FAILURE() << "no timeout";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "moxie/pet slow timed out after 500 ms");
  }
}

}  // namespace
}  // namespace moxie::services
