// The status panel's channel between the pet window and the panel's window.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "manual_time.h"
#include "moxie/platform/window_channels.h"
#include "run.h"
#include "services/encodable_json.h"
#include "services/hud_bridges.h"

namespace moxie::services {
namespace {

using platform::Millis;
using testing::LogCapture;
using testing::ManualTime;
using testing::start;

domain::HudView view(const std::string& name) {
  return {.name = name, .status = "状态很好", .health = 100, .buttons = {"stand"}, .enabled = {}};
}

// Both ends open the same channel name on one hub. Members are destroyed bottom up, so each bridge
// goes before the transport it was built on, and the transports go before the scopes and the hub.
// The panel's side is optional so that a test can take it away while the pet's side lives on.
struct Channel {
  ManualTime time;
  platform::ChannelHub hub{time};
  platform::Scope petScope{time}, hudScope{time};
  WindowChannelTransport petEnd{hub.open("moxie/hud", 0, petScope)};
  std::optional<WindowChannelTransport> hudEnd{std::in_place, hub.open("moxie/hud", 1, hudScope)};
  PetHudBridge pet{petEnd};
  std::optional<HudWindowBridge> hud{std::in_place, *hudEnd};
};

TEST(HudBridges, ShowUpdateHideAndTheUsersAnswers) {
  Channel c;
  std::vector<std::string> seen;
  c.hud->start({.show = [&](domain::Rect bounds, domain::HudView shown) -> QCoro::Task<> {
                  // Left and height are recorded: fromSize(800, 692, 360, 360) gives "800,360".
                  seen.push_back("show " + shown.name + " at " + std::to_string(int(bounds.left)) +
                                 "," + std::to_string(int(bounds.height())));
                  co_return;
                },
                .update = [&](domain::HudView shown) { seen.push_back("update " + shown.name); },
                .hide = [&] { seen.push_back("hide"); }});
  c.pet.start({.action = [&](const std::string& key) { seen.push_back("action " + key); },
               .hover = [&](bool inside) { seen.push_back(inside ? "in" : "out"); },
               .close = [&] { seen.push_back("close"); }});

  start(c.petScope, c.pet.show(domain::Rect::fromSize(800, 692, 360, 360), view("布偶")));
  // Queued work is run after each call, so its handler has added its entry to `seen` before the
  // next call starts.
  c.time.runPending();
  start(c.petScope, c.pet.update(view("柴柴")));
  c.time.runPending();
  start(c.petScope, c.pet.hide());
  c.time.runPending();
  c.hud->hover(true);
  c.hud->action("feed");
  c.hud->action("voiceToggle");
  c.hud->hover(false);
  c.hud->close();
  c.time.runPending();
  EXPECT_EQ(seen, (std::vector<std::string>{"show 布偶 at 800,360", "update 柴柴", "hide", "in",
                                            "action feed", "action voiceToggle", "out", "close"}));
}

TEST(HudBridges, FailuresAreLoggedAndTheOldViewStays) {
  Channel c;
  LogCapture logs;
  int updates = 0;
  c.hud->start({.show = {}, .update = [&](domain::HudView) { ++updates; }, .hide = {}});
  // A view with a wrong field type fails the call; the panel keeps what it had.
  Json broken = view("布偶").toJson();
  // The rest of the view stays valid, so the type of this one field decides the outcome.
  broken["health"] = "full";
  auto sent = c.petEnd.invoke("hudUpdate", engine::EncodableMap{{"view", toEncodable(broken)}},
                              Millis(500));
  start(c.petScope, std::move(sent));
  c.time.runPending();
  EXPECT_EQ(updates, 0);

  // The panel's window gone: the pet window's calls end within their limit, logged.
  c.hud.reset();
  // The bridge had to go first, as it was built on this transport.
  c.hudEnd.reset();
  auto shown = start(c.petScope, c.pet.show(domain::Rect::fromSize(0, 0, 1, 1), view("布偶")));
  // Time moves only by hand here, so the whole limit passes without a real wait.
  c.time.advance(PetHudBridge::kLimit);
  EXPECT_TRUE(shown.isSettled());
  const auto lines = logs.on("moxie.hud");
  // The capture was already on during the broken update, yet one line is expected: that update
  // went straight through petEnd, not through PetHudBridge, so only the failed show is logged.
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 can match only at the start of the line, which makes this a prefix
  // check.
  EXPECT_EQ(lines[0].rfind("hudShow failed: ", 0), 0u) << lines[0];
}

TEST(HudBridges, BoundsAreFourNumbers) {
  using engine::EncodableList;
  EXPECT_EQ(boundsFrom(boundsValue(domain::Rect::fromSize(1.5, 2, 3, 4))),
            domain::Rect::fromSize(1.5, 2, 3, 4));
  // Whole numbers may arrive as either integer type, mixed with doubles.
  EXPECT_EQ(boundsFrom(EncodableList{int32_t(1), int64_t(2), 3.0, int32_t(4)}),
            domain::Rect::fromSize(1, 2, 3, 4));
  // One entry is too short, others hold a string, a negative width or NaN. In the 2e9 entry, left
  // and width each fit a 32-bit int, but the right edge, 2e9 + 2e9 = 4e9, does not.
  const engine::EncodableValue bad[] = {
      EncodableList{1.0, 2.0, 3.0},
      EncodableList{1.0, 2.0, "3", 4.0},
      EncodableList{1.0, 2.0, -3.0, 4.0},
      EncodableList{std::numeric_limits<double>::quiet_NaN(), 2.0, 3.0, 4.0},
      EncodableList{0.0, 1e300, 10.0, 10.0},  // far outside any screen: would overflow
      EncodableList{2e9, 0.0, 2e9, 10.0},
      "bounds",
  };
  for (const auto& value : bad) EXPECT_THROW(boundsFrom(value), std::invalid_argument);
}

}  // namespace
}  // namespace moxie::services
