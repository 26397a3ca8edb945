#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>
#include <QPointF>

#include "domain/hud_view.h"
#include "domain/library.h"
#include "domain/needs.h"
#include "domain/observable.h"
#include "moxie/platform/scope.h"
#include "moxie/platform/time.h"
#include "moxie/platform/voice_player.h"
#include "moxie/platform/window_mover.h"
#include "pet_window/hud_presenter.h"
#include "pet_window/pet_window_controller.h"
#include "pet_window/walk_driver.h"
#include "services/hud_bridges.h"
#include "services/needs_store.h"
#include "services/stats_keeper.h"
#include "services/voice_store.h"

namespace moxie::pet_window {

// Where the companion's random choices come from, so a test can fix them.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Uniform in [0, bound); bound is at least 1.
  virtual int nextInt(int bound) = 0;
  // Uniform in [0, 1).
  virtual double nextDouble() = 0;
};

// A generator seeded from the system's entropy.
std::unique_ptr<RandomSource> makeRandomSource();

// The pet's behaviour. By itself the pet roams (a short walk along the work area or a nap after a
// random idle time), acts cute when the pointer rests on it and announces open needs with a
// bubble and a voice line; it carries out what the user asks (panel buttons, menu), reacts to
// drags, chooses voices, hides and shows. It builds the panel's view and places the panel beside
// the pet when the presenter decides to show it. Never plays clips or moves the window itself.
// Pet window thread only; lives in the pet window's scope, everything it waits for in that scope.
class Companion {
 public:
  static constexpr platform::Millis kNeedsEvery{60'000};
  static constexpr platform::Millis kBubbleFor{10'000};
  static constexpr platform::Millis kHoverDelay{300};
  static constexpr platform::Millis kCuteEvery{30'000};
  static constexpr platform::Millis kNagEvery{1'800'000};
  static constexpr platform::Millis kUserWalk{20'000};
  // A pet just adopted takes a few steps a moment after it arrives, rather than standing still
  // until its first roam minutes later.
  static constexpr platform::Millis kWelcomeAfter{1'500};
  static constexpr platform::Millis kWelcomeWalk{6'000};
  // A stroll that could not be taken by then (the pet hidden, or busy all along) is let go.
  static constexpr platform::Millis kWelcomeWithin{60'000};

  struct Dependencies {
    platform::Scope& scope;
    const platform::Clock& clock;
    services::WindowChannelTransport& hudTransport;
    platform::WindowMover& mover;
    services::NeedsStore& needs;
    // A user interaction with a pet: its id and the kind (an action key, or "drag").
    std::function<void(const std::string& petId, const std::string& kind)> onInteract;
    // A pet's voice choice changed: its id and the new value (a voice id or "off").
    std::function<void(const std::string& petId, const std::string& voice)> onVoiceChanged;
    PetWindowController& controller;
    services::StatsKeeper& stats;
    platform::VoicePlayer& voicePlayer;
    services::VoiceStore& voices;
    WalkDriver& walker;
    DisplayQuery displays;
    // The system pointer on the desktop in logical pixels; none when it cannot be read.
    std::function<std::optional<QPointF>()> cursor;
    RandomSource& random;
  };

  explicit Companion(Dependencies dependencies);
  ~Companion();
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // The pointer entered or left an opaque part of the pet.
  void petEnter();
  void petExit();
  // Around a whole drag of the pet window.
  void dragStarted();
  void dragEnded();
  // Around the pet menu being open: the panel goes, and stays away until it closes.
  void menuOpened();
  void menuClosed();
  // One of the current pet's actions, asked for by the user.
  void userAction(const std::string& key);
  // For the current pet; none turns the voice off.
  void chooseVoice(std::optional<std::string> voice);
  // Saves the choice (throws when voice.json cannot be written; the choice holds in memory).
  void chooseVoiceFor(const std::string& petId, std::optional<std::string> voice);
  void toggleVoice();
  // The current pet's voice when one of its voices is chosen.
  std::optional<std::string> currentVoice() const;
  std::vector<domain::PetVoice> availableVoices() const;
  void setHidden(bool hidden);
  // A window the user works in (desktop coordinates), none once they have left it: a pet standing
  // over it walks aside when there is room, and later walks keep to its side.
  void keepClearOf(std::optional<QRect> area);
  // The user has just adopted `petId`: it gets its first voice unless a choice is stored for it
  // (a newcomer hears it; one click mutes it), and a moment later takes a short stroll.
  void welcome(const std::string& petId);
  void checkNeeds();
  // None without a current pet or statistics.
  std::optional<domain::HudView> view() const;
  const domain::Observable<std::optional<std::string>>& bubbleText() const { return m_bubbleText; }
  // Stops everything; every entry point does nothing afterwards. Ends once the panel was told to
  // hide.
  QCoro::Task<> shutdown();

  bool hidden() const { return m_hidden; }
  const std::optional<domain::Need>& openNeed() const { return m_openNeed; }
  const HudPresenter& presenter() const { return m_presenter; }

 private:
  domain::TimePoint now() const;
  bool isBusy() const;
  void recomputeBusy();
  void hoverFired();
  bool beCute();
  QCoro::Task<> playThenSpeak(std::string petId, std::string action);
  void speak(const domain::Pet& pet, const std::string& action);
  void say(std::string text);
  void clearBubble();
  void served();
  void petsChanged();
  void scheduleRoam();
  // Starts the roam timer when the pet stands idle, visible, with none pending.
  void keepRoaming();
  void roam();
  QCoro::Task<> nap(platform::Millis duration);
  QCoro::Task<> walk(platform::Millis duration);
  // Takes the stroll a just-adopted pet has coming, once it stands idle on screen.
  void takeWelcomeStroll();
  // Plays the walk clip, moves the window by `steps` and stands again, unless superseded.
  QCoro::Task<> walkBy(std::function<platform::Future<bool>()> steps);
  QCoro::Task<> perform(std::string petId, std::string key);
  void pushView();
  void showHud();
  QCoro::Task<> placeHud();
  void hideHud();
  QCoro::Task<bool> pointerOverPetOrPanel();
  bool isCurrent(const std::string& petId) const;
  bool currentActionIs(std::string_view action) const;

  Dependencies m_deps;
  services::PetHudBridge m_hudBridge;
  HudPresenter m_presenter;

  bool m_hidden = false;
  bool m_dragging = false;
  bool m_menuOpen = false;
  bool m_shutDown = false;
  uint64_t m_roamGeneration = 0;
  int m_walksInFlight = 0;
  uint64_t m_hudSequence = 0;
  std::optional<domain::Rect> m_hoverRegion;
  domain::Observable<std::optional<std::string>> m_bubbleText;
  std::optional<domain::TimePoint> m_lastServed;
  std::optional<domain::Need> m_openNeed;
  std::optional<domain::TimePoint> m_lastNagAt;
  std::optional<domain::TimePoint> m_lastCuteAt;
  std::optional<std::string> m_lastPetId;
  std::map<std::string, std::string> m_rememberedVoice;

  platform::TimerHandle m_needsTimer;
  platform::TimerHandle m_bubbleTimer;
  platform::TimerHandle m_hoverTimer;
  platform::TimerHandle m_napTimer;
  platform::TimerHandle m_roamTimer;
  platform::TimerHandle m_welcomeTimer;
  std::optional<std::string> m_welcomePetId;
  domain::TimePoint m_welcomeUntil{};
  PetWindowController::Subscription m_controllerSubscription = 0;
  services::StatsKeeper::Subscription m_statsSubscription = 0;
};

}  // namespace moxie::pet_window
