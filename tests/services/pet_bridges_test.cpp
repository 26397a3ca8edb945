// The pet window's channel with the main window: requests, events, time-outs and fallbacks.
#include <gtest/gtest.h>

#include "manual_time.h"
#include "moxie/platform/window_channels.h"
#include "run.h"
#include "services/pet_bridges.h"

namespace moxie::services {
namespace {

using platform::Millis;
using testing::ManualTime;
using testing::start;

// Both ends of one channel on a shared manual clock, so time-outs pass without real waiting.
// Members are built in declaration order: the hub needs the clock, the ends need the hub and their
// scopes, and main refers to *mainEnd, so moving a member can break the ones after it. Main exists
// from the outset but is not started, while pet stays empty until startPet.
struct Channel {
  ManualTime time;
  platform::ChannelHub hub{time};
  platform::Scope petScope{time}, mainScope{time};
  WindowChannelTransport petEnd{hub.open("moxie/pet", 0, petScope)};
  std::optional<WindowChannelTransport> mainEnd{std::in_place, hub.open("moxie/pet", 1, mainScope)};
  PetWindowBridge::Operations operations;
  std::optional<PetWindowBridge> pet;
  std::optional<MainWindowBridge> main{std::in_place, mainScope, *mainEnd};

  // Hands operations to the bridge as they are at this moment, so a test fills them in first.
  void startPet() {
    pet.emplace(petEnd, operations);
    pet->start();
  }
  // The bridge goes before the end it was built on, otherwise it would briefly refer to a
  // destroyed transport.
  void closeMain() {
    main.reset();
    mainEnd.reset();
  }
};

TEST(PetBridges, ReadyPetsWaitUntilTakenOnceEachWithTheirLatestName) {
  Channel c;
  c.startPet();
  c.closeMain();  // the library is not open: pushes fail, within their 3 s
  auto first = start(c.petScope, c.pet->pushReady({{"custom-1", "团团"}}));
  // Repeats custom-1 under a new name and after custom-2. The list taken below shows the later
  // push deciding both its name (团子) and its place, with no second entry.
  auto second = start(c.petScope, c.pet->pushReady({{"custom-2", "圆圆"}, {"custom-1", "团子"}}));
  // Both pushes began at the same manual instant, so one advance by the limit settles both.
  c.time.advance(PetWindowBridge::kPushLimit);
  EXPECT_TRUE(first.isSettled());
  EXPECT_TRUE(second.isSettled());

  c.mainEnd.emplace(c.hub.open("moxie/pet", 1, c.mainScope));
  c.main.emplace(c.mainScope, *c.mainEnd);
  // Taking is a request from the main window's side and works before main->start(), unlike hearing
  // pushes further down.
  auto taken = start(c.mainScope, c.main->takeReady());
  c.time.runPending();
  EXPECT_EQ(taken.result(), (std::vector<ReadyPet>{{"custom-2", "圆圆"}, {"custom-1", "团子"}}));
  auto again = start(c.mainScope, c.main->takeReady());
  c.time.runPending();
  EXPECT_TRUE(again.result().empty());

  // Delivered while the library is open: offered and gone from the list.
  std::vector<ReadyPet> heard;
  c.main->start();
  c.main->readyPets.listen([&](const std::vector<ReadyPet>& pets) { heard = pets; });
  // Pushed only after start() and listen(); without a listener the pet would stay pending for
  // takeReady.
  start(c.petScope, c.pet->pushReady({{"custom-3", "毛毛"}}));
  c.time.runPending();
  EXPECT_EQ(heard, (std::vector<ReadyPet>{{"custom-3", "毛毛"}}));
  EXPECT_TRUE(c.pet->pendingReady().empty());
}

TEST(PetBridges, ReadyPetsReachTheLibraryOnceAndOnlyWhenSomeoneHearsThem) {
  // Open, but nothing listening yet: they wait for "takeReady".
  Channel c;
  c.startPet();
  c.main->start();
  start(c.petScope, c.pet->pushReady({{"custom-1", "团团"}}));
  c.time.runPending();
  auto taken = start(c.mainScope, c.main->takeReady());
  c.time.runPending();
  EXPECT_EQ(taken.result(), (std::vector<ReadyPet>{{"custom-1", "团团"}}));

  // Two offers and a take all under way at once: each pet arrives once.
  std::vector<ReadyPet> heard;
  c.main->readyPets.listen([&](const std::vector<ReadyPet>& pets) {
    // Appends instead of assigning, so a pet that came twice would show up twice in the
    // comparison.
    heard.insert(heard.end(), pets.begin(), pets.end());
  });
  start(c.petScope, c.pet->pushReady({{"custom-2", "圆圆"}}));
  start(c.petScope, c.pet->pushReady({{"custom-3", "毛毛"}}));
  // Started before the pending work runs, so this take overlaps both offers. Its result is added
  // to what the listener heard, because a pet may come by either way.
  auto again = start(c.mainScope, c.main->takeReady());
  c.time.runPending();
  heard.insert(heard.end(), again.result().begin(), again.result().end());
  EXPECT_EQ(heard, (std::vector<ReadyPet>{{"custom-2", "圆圆"}, {"custom-3", "毛毛"}}));
  EXPECT_TRUE(c.pet->pendingReady().empty());

  // A closed library takes nothing.
  c.main->close();
  // The listener from above is still registered, so it is the close alone that keeps custom-4
  // pending.
  start(c.petScope, c.pet->pushReady({{"custom-4", "豆豆"}}));
  c.time.runPending();
  EXPECT_EQ(c.pet->pendingReady(), (std::vector<ReadyPet>{{"custom-4", "豆豆"}}));
}

TEST(PetBridges, AnAdoptionRefusedAtOnceNeedsNoAcknowledgement) {
  Channel c;
  c.operations.adopt = [](std::string) -> QCoro::Task<> {
    throw domain::AdoptError("missing_assets", "");
    // Never reached, but it makes the lambda a coroutine: the exception is then kept in the task
    // and not thrown out of the call itself.
    co_return;
  };
  c.startPet();
  c.main->start();
  auto adopting = start(c.mainScope, c.main->adopt("builtin-shiba"));
  c.time.runPending();
  ASSERT_TRUE(adopting.isSettled());
  // result() rethrows what ended the adoption, which shows that the error's type and code both
  // crossed the channel.
  try {
    adopting.result();
    ADD_FAILURE() << "adopted";
  } catch (const domain::AdoptError& error) {
    EXPECT_EQ(error.code(), "missing_assets");
  }
}

TEST(PetBridges, AnAdoptionAcknowledgedByItsStateThenDone) {
  Channel c;
  platform::Promise<void> prepared(c.petScope);
  // Reads c.pet only when an adoption arrives; the optional is still empty when this lambda is
  // assigned.
  c.operations.adopt = [&](std::string id) -> QCoro::Task<> {
    co_await c.pet->pushState(domain::LibraryState(std::nullopt, {}, id));
    // Keeps the adoption open after its state was pushed, so acknowledgement and completion can be
    // checked apart.
    co_await prepared.future();
  };
  c.startPet();
  c.main->start();
  auto adopting = start(c.mainScope, c.main->adopt("builtin-shiba"));
  c.time.advance(Millis(20'000));  // acknowledged: no "ack" time-out while it prepares
  EXPECT_FALSE(adopting.isSettled());
  prepared.resolve();
  c.time.runPending();
  EXPECT_NO_THROW(adopting.result());

  // A pet window that answers nothing: "ack" after 3 s.
  Channel silent;
  silent.main->start();
  silent.petEnd.setHandler(
      [&](const std::string&, const std::optional<EncodableValue>&) -> QCoro::Task<EncodableValue> {
        // Sleeps far beyond kShortLimit, so only the time-out can settle the adoption.
        co_await platform::sleepFor(silent.petScope, Millis(100'000));
        co_return EncodableValue();
      });
  auto waiting = start(silent.mainScope, silent.main->adopt("x"));
  silent.time.advance(MainWindowBridge::kShortLimit);
  try {
    waiting.result();
    ADD_FAILURE() << "no time-out";
  } catch (const BridgeTimeout& error) {
    EXPECT_STREQ(error.what(), "BridgeTimeout(ack)");
  }
}

TEST(PetBridges, AnAdoptionAnswerThatCannotBeReadIsARefusal) {
  Channel c;
  c.main->start();
  c.petEnd.setHandler(
      [](const std::string&, const std::optional<EncodableValue>&) -> QCoro::Task<EncodableValue> {
        // The answer carries "ok" as an integer where a yes or no is expected. Even a value like 1
        // must not pass for success.
        co_return engine::EncodableMap{{"ok", int32_t(1)}};
      });
  auto adopting = start(c.mainScope, c.main->adopt("x"));
  c.time.runPending();
  EXPECT_THROW(adopting.result(), domain::AdoptError);
}

TEST(PetBridges, AccountRequestsTimeOutOrFailWithTheirMessages) {
  Channel c;
  // One handler gives three outcomes by method: login sleeps past the account limit, syncNow
  // throws, and sendSms falls through to the normal reply.
  c.operations.accountRequest = [&](std::string method, Json) -> QCoro::Task<AccountReply> {
    if (method == "login") co_await platform::sleepFor(c.petScope, Millis(30'000));
    if (method == "syncNow") throw std::runtime_error("offline");
    co_return AccountReply{.ok = true, .message = "", .retryAfter = 42};
  };
  c.startPet();
  auto login = start(c.mainScope, c.main->login("13800000000", "123456"));
  auto sms = start(c.mainScope, c.main->sendSms("13800000000"));
  auto sync = start(c.mainScope, c.main->syncNow());
  c.time.advance(MainWindowBridge::kAccountLimit);
  EXPECT_EQ(login.result(), (AccountReply{.ok = false, .message = "操作超时，请重试"}));
  EXPECT_EQ(sms.result(), (AccountReply{.ok = true, .message = "", .retryAfter = 42}));
  // The thrown text "offline" does not reach the caller, who gets a fixed message in an ordinary
  // reply and no exception.
  EXPECT_EQ(sync.result(), (AccountReply{.ok = false, .message = "操作失败，请重试"}));

  // Without an account keeper yet: the failure answer.
  Channel bare;
  bare.startPet();
  auto logout = start(bare.mainScope, bare.main->logout());
  bare.time.runPending();
  EXPECT_EQ(logout.result(), (AccountReply{.ok = false, .message = "操作失败，请重试"}));
}

TEST(PetBridges, StateVoicesAndTheirFallbacks) {
  Channel c;
  VoiceMap stored{{"builtin-ragdoll", "sweet"}};
  c.operations.state = [] { return domain::LibraryState("builtin-ragdoll", {"builtin-ragdoll"}); };
  c.operations.voices = [&] { return stored; };
  c.operations.chooseVoice = [&](std::string pet, std::optional<std::string> voice) {
    // No voice chosen is stored as "off", not erased: here "sweet" becomes "off" and the pet keeps
    // its entry in the returned map.
    stored[pet] = voice.value_or("off");
    return stored;
  };
  c.startPet();
  auto state = start(c.mainScope, c.main->getState());
  auto chosen = start(c.mainScope, c.main->chooseVoice("builtin-ragdoll", std::nullopt));
  auto download = start(c.mainScope, c.main->downloadCharacter("rabbit"));
  c.time.runPending();
  EXPECT_EQ(state.result().currentPetId(), "builtin-ragdoll");
  EXPECT_EQ(chosen.result(), (VoiceMap{{"builtin-ragdoll", "off"}}));
  EXPECT_EQ(download.result(), domain::CharacterDownload{});  // no downloader yet: a failure

  // The pet window gone: every request falls back within its limit.
  Channel gone;
  // This channel never calls startPet, so nothing handles what arrives at the pet's end.
  auto lost = start(gone.mainScope, gone.main->getState());
  auto voices = start(gone.mainScope, gone.main->getVoices());
  auto ready = start(gone.mainScope, gone.main->takeReady());
  gone.time.advance(MainWindowBridge::kShortLimit);
  // The fallbacks differ: getState throws, so its callers must catch, while getVoices gives no
  // value and takeReady an empty list.
  EXPECT_THROW(lost.result(), BridgeTimeout);
  EXPECT_EQ(voices.result(), std::nullopt);
  EXPECT_TRUE(ready.result().empty());
}

}  // namespace
}  // namespace moxie::services
