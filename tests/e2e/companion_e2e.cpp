// 布偶 left to itself on a real desktop for four minutes, the companion's clock running twenty
// times faster than the wall clock from 07:59 local time (walks keep their real length): the pet
// roams, naps, announces breakfast with a bubble, and the process's resident memory stays flat: its
// peak in the last minute is within 5 % of its peak in the minute after the first. (It swings by a
// few per cent as clips are opened and closed; a leak shows in the peaks.)
//
//   companion_e2e BUILTIN_PETS WORK_DIR
//
// Exits 0 when it did, 1 otherwise, 77 without a display.
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <set>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include "moxie/platform/async.h"
#include "moxie/platform/multi_window.h"
#include "moxie/platform/voice_player.h"
#include "moxie/platform/window_channels.h"
#include "pet_parts.h"
#include "pet_window/companion.h"
#include "services/needs_store.h"
#include "services/stats_keeper.h"
#include "services/voice_store.h"

namespace {

namespace fs = std::filesystem;
using namespace moxie;
using platform::HostWindow;
using platform::Millis;

constexpr int kSpeedUp = 20;

// The companion's time: its clock runs `kSpeedUp` times as fast as the wall clock from a chosen
// moment, and its timers are as many times shorter.
class FastTime final : public platform::Clock, public platform::Scheduler {
 public:
  FastTime(platform::Scheduler& base, const platform::Clock& real, int64_t startMs)
      : m_base(base), m_real(real), m_startMs(startMs), m_realStartMs(real.nowMs()) {}

  int64_t nowMs() const override { return m_startMs + (m_real.nowMs() - m_realStartMs) * kSpeedUp; }
  platform::TimerHandle schedule(Millis delay, std::function<void()> callback) override {
    return m_base.schedule(delay / kSpeedUp, std::move(callback));
  }
  platform::TimerHandle scheduleEvery(Millis interval, std::function<void()> callback) override {
    return m_base.scheduleEvery(std::max(Millis(1), interval / kSpeedUp), std::move(callback));
  }

 private:
  platform::Scheduler& m_base;
  const platform::Clock& m_real;
  int64_t m_startMs;
  int64_t m_realStartMs;
};

// Roams alternate between a nap and a walk; everything else is a fixed pseudo-random sequence.
class AlternatingChance final : public pet_window::RandomSource {
 public:
  int nextInt(int bound) override {
    return std::uniform_int_distribution<int>(0, bound - 1)(m_engine);
  }
  double nextDouble() override { return (m_draws++ % 2 == 0) ? 0.99 : 0.0; }

 private:
  std::mt19937 m_engine{7};
  int m_draws = 0;
};

int64_t todayAtLocal(int hour, int minute) {
  const std::time_t now = std::time(nullptr);
  std::tm fields{};
  localtime_r(&now, &fields);
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = 0;
  fields.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&fields)) * 1000;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The companion and what it drives beyond the pet window's parts, kept by the window after them.
struct CompanionParts {
  CompanionParts(HostWindow& window, e2e::PetParts& parts, const fs::path& work)
      : fast(window.scope(), *parts.clock, todayAtLocal(7, 59)),
        fastScope(fast),
        // No panel window in this run: its calls fail and are logged.
        hub(window.scope()),
        hudTransport(hub.open("moxie/hud", window.id(), window.scope())),
        statsStore(work),
        stats(statsStore, {}, fast),
        voiceStore(work),
        needs(work),
        voicePlayer(platform::platformVoicePlayer()),
        companion(
            {.scope = fastScope,
             .clock = fast,
             .hudTransport = hudTransport,
             .mover = parts.mover,
             .needs = needs,
             .onInteract = {},
             .onVoiceChanged = {},
             .controller = parts.controller,
             .stats = stats,
             .voicePlayer = *voicePlayer,
             .voices = voiceStore,
             .walker = parts.walker,
             .displays = pet_window::qtDisplays,
             .cursor = [&parts]() -> std::optional<QPointF> { return parts.pointer->position(); },
             .random = chance}) {
    voiceStore.choose("builtin-ragdoll", "sweet");
  }
  ~CompanionParts() { fastScope.close(); }

  FastTime fast;
  platform::Scope fastScope;
  platform::ChannelHub hub;
  services::WindowChannelTransport hudTransport;
  services::StatsStore statsStore;
  services::StatsKeeper stats;
  services::VoiceStore voiceStore;
  services::NeedsStore needs;
  std::unique_ptr<platform::VoicePlayer> voicePlayer;
  AlternatingChance chance;
  pet_window::Companion companion;
};

QCoro::Task<> live(HostWindow& window, fs::path pets, fs::path work) {
  auto& scope = window.scope();
  auto& parts = window.keep(std::make_unique<e2e::PetParts>(window, pets, work));
  auto& rig = window.keep(std::make_unique<CompanionParts>(window, parts, work));
  auto& controller = parts.controller;

  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  window.setGeometry(area.right() + 1 - 360 - area.width() / 10, area.bottom() + 1 - 360, 360, 360);
  parts.showScreen();
  window.show();

  // What the watchers count lives in this frame: they go with it, however it ends.
  struct Watch {
    std::function<void()> stop;
    ~Watch() { stop(); }
  };
  std::set<std::string> actions;
  int walks = 0, naps = 0, bubbles = 0;
  std::optional<std::string> last;
  const Watch actionWatch{[&controller, id = controller.subscribe([&] {
    const auto& action = controller.currentAction();
    if (!action || action == last) return;
    last = action;
    actions.insert(*action);
    if (*action == "walk") ++walks;
    if (*action == "sleep") ++naps;
  })] { controller.unsubscribe(id); }};
  const auto& bubbleText = rig.companion.bubbleText();
  const Watch bubbleWatch{
      [&bubbleText, id = bubbleText.subscribe([&](const std::optional<std::string>& text) {
        parts.bubble.set(text);
        if (text) {
          ++bubbles;
          std::printf("bubble: %s\n", text->c_str());
        }
      })] { bubbleText.unsubscribe(id); }};

  co_await controller.boot();
  const auto peakOverAMinute = [&scope]() -> QCoro::Task<long> {
    long peak = 0;
    for (int i = 0; i < 12; ++i) {
      co_await platform::sleepFor(scope, Millis(5'000));
      peak = std::max(peak, residentKiB());
    }
    co_return peak;
  };
  co_await platform::sleepFor(scope, Millis(60'000));
  const long afterFirstMinute = co_await peakOverAMinute();
  co_await platform::sleepFor(scope, Millis(60'000));
  const long atEnd = co_await peakOverAMinute();

  std::printf("walks %d, naps %d, bubbles %d, actions:", walks, naps, bubbles);
  for (const auto& action : actions) std::printf(" %s", action.c_str());
  std::printf(
      "\nresident memory peaks %ld KiB after the first minute, %ld KiB at the end (%+.1f %%)\n",
      afterFirstMinute, atEnd, 100.0 * (atEnd - afterFirstMinute) / afterFirstMinute);
  const bool ok = walks >= 1 && naps >= 1 && bubbles >= 1 && afterFirstMinute > 0 &&
                  atEnd <= afterFirstMinute * 105 / 100;
  QCoreApplication::exit(ok ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  return e2e::runHarness(argc, argv, "companion_e2e", std::chrono::minutes(5), live);
}
