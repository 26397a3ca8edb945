/*
 * Turns timers, controller and stats notifications, pointer events and panel messages into clips,
 * walks, spoken lines, the bubble and the panel. Most of it goes through the controller's
 * playAction(), which is awaited, so the coroutines check afterwards whether the pet, the action
 * or the hidden and shut down flags have changed. Walks share m_roamGeneration, which whatever
 * interrupts a walk raises before stopping the walker, and m_walksInFlight, which keeps the panel
 * away. Once shutdown() has set m_shutDown, the entry points that would start something new return
 * early.
 */
#include "pet_window/companion.h"

#include <algorithm>
#include <random>
#include <utility>

#include "domain/companion_rules.h"
#include "domain/stats.h"
#include "pet_window/unattended.h"
#include "services/log.h"
#include "services/pet_library.h"

namespace moxie::pet_window {
namespace {

using platform::Millis;

class SystemRandom final : public RandomSource {
 public:
  SystemRandom() : m_engine(std::random_device{}()) {}
  int nextInt(int bound) override {
    // The distribution includes both ends, so a bound of 4 gives 0 to 3. A bound of zero or less
    // counts as 1 and gives 0, where the bare subtraction would make an invalid range.
    return std::uniform_int_distribution<int>(0, std::max(1, bound) - 1)(m_engine);
  }
  double nextDouble() override { return std::uniform_real_distribution<double>(0, 1)(m_engine); }

 private:
  std::mt19937 m_engine;
};

}  // namespace

std::unique_ptr<RandomSource> makeRandomSource() {
  return std::make_unique<SystemRandom>();
}

Companion::Companion(Dependencies dependencies)
    : m_deps(std::move(dependencies)),
      m_hudBridge(m_deps.hudTransport),
      m_presenter({.scope = m_deps.scope,
                   .show = [this] { showHud(); },
                   .hide = [this] { hideHud(); },
                   .pointerInside = [this] { return pointerOverPetOrPanel(); }}),
      m_lastServed(m_deps.needs.lastServed()) {
  // The callbacks registered from here on capture this, so the object must stay at one address,
  // and the destructor has to stop the bridge and end both subscriptions.
  m_needsTimer = m_deps.scope.scheduleEvery(kNeedsEvery, [this] { checkNeeds(); });
  m_hudBridge.start({.action =
                         [this](const std::string& key) {
                           // The voice switch is no action of the pet, so userAction() would drop
                           // it. chooseVoiceFor() passes on a failed save, which ends here in the
                           // log.
                           if (key != "voiceToggle") return userAction(key);
                           try {
                             toggleVoice();
                           } catch (const std::exception& error) {
                             log::line(log::voice(),
                                       std::string("voice toggle failed: ") + error.what());
                           }
                         },
                     .hover =
                         [this](bool inside) {
                           if (inside)
                             m_presenter.hudEnter();
                           else
                             m_presenter.hudExit();
                         },
                     .close = [this] { m_presenter.close(); }});
  m_controllerSubscription = m_deps.controller.subscribe([this] { petsChanged(); });
  m_statsSubscription = m_deps.stats.subscribe([this] { pushView(); });
}

Companion::~Companion() {
  m_hudBridge.stop();
  m_deps.controller.unsubscribe(m_controllerSubscription);
  m_deps.stats.unsubscribe(m_statsSubscription);
  m_presenter.dispose();
}

domain::TimePoint Companion::now() const {
  return domain::fromMillis(m_deps.clock.nowMs());
}

bool Companion::isCurrent(const std::string& petId) const {
  const auto* pet = m_deps.controller.currentPet();
  return pet && pet->id == petId;
}

bool Companion::currentActionIs(std::string_view action) const {
  return m_deps.controller.currentAction() == action;
}

// ---- Hover and the panel's busy rule ----

bool Companion::isBusy() const {
  // The walker is not walking yet while the walk clip is being prepared; m_walksInFlight covers
  // that gap, from the request in walkBy() to the end of the steps.
  return m_hidden || m_dragging || m_menuOpen || m_deps.walker.isWalking() || m_walksInFlight > 0;
}

void Companion::recomputeBusy() {
  m_presenter.setBusy(isBusy());
}

void Companion::petEnter() {
  if (m_shutDown) return;
  m_presenter.petEnter();
  // The pointer has to stay for the whole delay: petExit() cancels the timer, so a pointer that
  // merely crosses the pet gets no reaction.
  m_hoverTimer = m_deps.scope.schedule(kHoverDelay, [this] { hoverFired(); });
}

void Companion::petExit() {
  if (m_shutDown) return;
  m_presenter.petExit();
  m_hoverTimer.cancel();
}

void Companion::hoverFired() {
  m_hoverTimer.release();  // it has fired
  // The pause runs from the last hover that got a reaction. A refused attempt leaves the time
  // alone, so the next hover may try again, and a cute action started by checkNeeds() does not
  // count.
  if (m_lastCuteAt && now() < *m_lastCuteAt + kCuteEvery) return;
  if (beCute()) m_lastCuteAt = now();
}

// Tells whether a cute action was requested, not whether it came on screen. Only a standing or
// sleeping pet is interrupted, so walks and actions the user asked for run on.
bool Companion::beCute() {
  const auto* pet = m_deps.controller.currentPet();
  if (m_shutDown || m_hidden || !pet || m_dragging || m_deps.walker.isWalking() ||
      m_walksInFlight > 0)
    return false;
  const auto coax = domain::coaxActionFor(*pet);
  if (!coax || !(currentActionIs("stand") || currentActionIs("sleep"))) return false;
  m_napTimer.cancel();  // a cute action interrupts a nap
  unattended(playThenSpeak(pet->id, *coax), "acting cute");
  return true;
}

QCoro::Task<> Companion::playThenSpeak(std::string petId, std::string action) {
  co_await m_deps.controller.playAction(action);
  // The pet may have changed during the wait, which is why the id is held by value and compared. A
  // match also proves that there is a current pet for the next line to dereference.
  if (m_shutDown || m_hidden || !isCurrent(petId) || !currentActionIs(action)) co_return;
  speak(*m_deps.controller.currentPet(), action);
}

void Companion::speak(const domain::Pet& pet, const std::string& action) {
  const auto voice = currentVoice();
  const auto lines =
      voice ? services::voiceLines(pet, *voice, action) : std::vector<std::filesystem::path>{};
  // Without a line for this action the player is stopped as well, so that a line from the previous
  // action does not run on over the new clip.
  if (lines.empty()) {
    m_deps.voicePlayer.stop();
    return;
  }
  m_deps.voicePlayer.play(lines[m_deps.random.nextInt(static_cast<int>(lines.size()))]);
}

// ---- Needs and the bubble ----

void Companion::checkNeeds() {
  if (m_shutDown || m_hidden) return;
  const auto* pet = m_deps.controller.currentPet();
  const std::optional<domain::Need> need =
      pet && pet->hasAction("feed") ? domain::openNeed(now(), m_lastServed) : std::nullopt;
  // A need that opens, closes or gives way to another forgets the last announcement, so a new one
  // is announced in this same check rather than after the pause of the old one.
  if (need != m_openNeed) {
    m_openNeed = need;
    m_lastNagAt.reset();
    if (!need) clearBubble();
    pushView();
  }
  if (!need) return;
  // While the same need stays open, the checks in between pass silently until kNagEvery has gone
  // by since the last bubble.
  if (m_lastNagAt && now() < *m_lastNagAt + kNagEvery) return;
  m_lastNagAt = now();
  say(std::string(domain::bubbleText(need->slot.kind)));
  beCute();
}

void Companion::say(std::string text) {
  m_bubbleText.set(std::move(text));
  m_bubbleTimer = m_deps.scope.schedule(kBubbleFor, [this] { clearBubble(); });
}

void Companion::clearBubble() {
  m_bubbleTimer.cancel();
  m_bubbleText.set(std::nullopt);
}

void Companion::served() {
  // Closes the need at once, bubble and panel included, instead of leaving that to the next timed
  // check. The time is also handed to the needs store, which the constructor reads it back from.
  m_lastServed = now();
  m_deps.needs.served(*m_lastServed);
  if (!m_openNeed) return;
  m_openNeed.reset();
  m_lastNagAt.reset();
  clearBubble();
  pushView();
}

// ---- Pet changes and roaming ----

void Companion::petsChanged() {
  if (m_shutDown) return;
  const auto* pet = m_deps.controller.currentPet();
  const std::optional<std::string> id = pet ? std::optional(pet->id) : std::nullopt;
  // The controller notifies of more than a change of pet, so the voice and the walk are cut off
  // only when the id differs. The generation is raised before the walker stops: the interrupted
  // walkBy() then finds itself superseded and does not ask the new pet to stand.
  if (id != m_lastPetId) {
    m_lastPetId = id;
    m_deps.stats.select(id, pet ? domain::hasSatiety(pet->species) : true);
    m_deps.voicePlayer.stop();
    ++m_roamGeneration;
    m_deps.walker.stop();
  }
  // The roam timer runs only while the pet stands; any other action cancels it, and the return to
  // standing draws a fresh delay.
  if (currentActionIs("stand"))
    keepRoaming();
  else
    m_roamTimer.cancel();
  pushView();
  takeWelcomeStroll();
}

void Companion::keepRoaming() {
  // A timer already running is left alone; otherwise each notification from the controller would
  // push the next roam further away.
  if (currentActionIs("stand") && !m_deps.walker.isWalking() && !m_hidden &&
      !m_roamTimer.isActive())
    scheduleRoam();
}

void Companion::scheduleRoam() {
  // The draw gives 0 to 180, so the delay is 180 to 360 seconds: a draw of 60 makes 240 seconds,
  // or 240000 ms.
  const Millis delay(int64_t{180 + m_deps.random.nextInt(181)} * 1000);
  m_roamTimer = m_deps.scope.schedule(delay, [this] { roam(); });
}

void Companion::roam() {
  if (m_shutDown || m_hidden) return;
  m_roamTimer.release();  // it has fired
  const auto* pet = m_deps.controller.currentPet();
  const bool free = pet && currentActionIs("stand") &&
                    !m_deps.controller.state().preparingPetId() && !m_deps.walker.isWalking() &&
                    !m_presenter.isShown() && !m_presenter.isOverPet() && !m_dragging;
  // A pet that is occupied, or has the pointer or the panel on it, is not queued for later: the
  // roam is given up and a whole new delay begins.
  if (!free) {
    scheduleRoam();
    return;
  }
  const double p = domain::sleepChance(now());
  // nextDouble() lies in [0, 1), so the test holds with probability p: with p = 0.25, draws from
  // 0.75 up mean a nap. With p = 0 it never holds. A nap lasts 2 to 5 minutes, a walk 8 to 15
  // seconds.
  if (pet->hasAction("sleep") && m_deps.random.nextDouble() >= 1 - p) {
    unattended(nap(Millis(int64_t{2 + m_deps.random.nextInt(4)} * 60'000)), "nap");
    return;
  }
  unattended(walk(Millis(int64_t{8 + m_deps.random.nextInt(8)} * 1000)), "walk");
}

QCoro::Task<> Companion::nap(Millis duration) {
  co_await m_deps.controller.playAction("sleep");
  if (m_shutDown || m_hidden) co_return;
  if (!currentActionIs("sleep")) {
    // The nap did not start (no sleep clip could be shown): the pet stands, roaming goes on.
    keepRoaming();
    co_return;
  }
  m_napTimer = m_deps.scope.schedule(duration, [this] {
    m_napTimer.release();  // it has fired
    // Something else may have replaced the sleep clip by now, and that must not be cut short by
    // waking up.
    if (!m_shutDown && currentActionIs("sleep"))
      unattended(m_deps.controller.playAction("stand"), "waking up");
  });
}

QCoro::Task<> Companion::walk(Millis duration) {
  return walkBy([this, duration] { return m_deps.walker.walk(duration); });
}

// Shows the walk clip, runs the steps, then lets the pet stand. Each call takes a new generation,
// so a later walk, a drag, another action or hiding supersedes this one, and it then leaves the
// pet to its successor. The steps are a function because they must not begin before the clip is on
// screen; it is taken by value so that it lives in the coroutine through that wait.
QCoro::Task<> Companion::walkBy(std::function<platform::Future<bool>()> steps) {
  const uint64_t generation = ++m_roamGeneration;
  ++m_walksInFlight;
  m_presenter.setBusy(true);
  bool counted = true;
  // The last playAction() can throw after done() has run, and the handler then calls it again. The
  // exchange makes the second call do nothing, so each walk is subtracted from the count exactly
  // once.
  const auto done = [this, &counted] {
    if (!std::exchange(counted, false)) return;
    --m_walksInFlight;
    if (m_shutDown) return;
    recomputeBusy();
    // A walk that never started leaves the pet standing with nothing to roam it again.
    keepRoaming();
  };
  try {
    co_await m_deps.controller.playAction("walk");
    if (generation != m_roamGeneration) {
      // Superseded while the clip was being prepared.
      if (!m_shutDown && currentActionIs("walk") && !m_deps.walker.isWalking())
        unattended(m_deps.controller.playAction("stand"), "standing");
      done();
      co_return;
    }
    if (!currentActionIs("walk")) {  // the clip failed to start
      done();
      co_return;
    }
    co_await steps();
    done();
    // Only a walk that still holds the generation and the clip may end it; otherwise this would
    // cut off whatever took its place.
    if (generation == m_roamGeneration && currentActionIs("walk"))
      co_await m_deps.controller.playAction("stand");
  } catch (...) {
    done();
    throw;
  }
}

// ---- What the user asks ----

void Companion::userAction(const std::string& key) {
  const auto* pet = m_deps.controller.currentPet();
  // A key the current pet has no action for is dropped before it reaches the stats or onInteract.
  if (m_shutDown || !pet || !pet->hasAction(key)) return;
  const std::string petId = pet->id;
  m_deps.stats.interact(key);
  if (m_deps.onInteract) m_deps.onInteract(petId, key);
  // A nap timer left running would wake a pet that the user has just told to sleep, since it looks
  // only at the current action.
  m_napTimer.cancel();
  if (key == "feed") served();
  // walkBy() raises the generation itself, so a walk returns before the lines that do so for the
  // other actions. Those must also stop the walker, or the pet would glide on under the new clip.
  if (key == "walk") {
    m_deps.voicePlayer.stop();
    unattended(walk(kUserWalk), "walk");
    return;
  }
  ++m_roamGeneration;
  m_deps.walker.stop();
  unattended(perform(petId, key), "action " + key);
}

QCoro::Task<> Companion::perform(std::string petId, std::string key) {
  co_await m_deps.controller.playAction(key);
  // An action that did not come on screen (refused while busy, or its clip failed) says nothing.
  if (m_shutDown || m_hidden || !isCurrent(petId) || !currentActionIs(key)) co_return;
  speak(*m_deps.controller.currentPet(), key);
}

void Companion::dragStarted() {
  if (m_shutDown) return;
  if (const auto* pet = m_deps.controller.currentPet(); pet && m_deps.onInteract)
    m_deps.onInteract(pet->id, "drag");
  m_dragging = true;
  // Raising the generation keeps the interrupted walkBy() from ending its own clip, so the pet is
  // told to stand below. m_dragging is already set, so the recount in that walk leaves the panel
  // busy.
  ++m_roamGeneration;
  m_deps.walker.stop();
  m_presenter.setBusy(true);
  if (currentActionIs("walk")) unattended(m_deps.controller.playAction("stand"), "standing");
}

void Companion::dragEnded() {
  if (m_shutDown) return;
  m_dragging = false;
  // A welcome stroll that found the pet held was left pending, and letting go may bring no
  // controller notification to retry it.
  takeWelcomeStroll();
  // A walk whose clip is still being prepared keeps the panel away too.
  recomputeBusy();
}

void Companion::menuOpened() {
  if (m_shutDown) return;
  m_menuOpen = true;
  recomputeBusy();
}

void Companion::menuClosed() {
  if (m_shutDown) return;
  m_menuOpen = false;
  recomputeBusy();
}

void Companion::setHidden(bool hidden) {
  if (m_shutDown || hidden == m_hidden) return;
  // Set before anything is stopped, so that a walk winding down because of it sees a hidden pet
  // and does not schedule a new roam.
  m_hidden = hidden;
  if (hidden) {
    ++m_roamGeneration;
    m_deps.walker.stop();
    m_roamTimer.cancel();
    // A nap ends with hiding, as a walk does: nothing would wake the pet once shown again.
    const bool napping = m_napTimer.isActive() && currentActionIs("sleep");
    m_napTimer.cancel();
    m_hoverTimer.cancel();
    m_deps.voicePlayer.stop();
    clearBubble();
    if (currentActionIs("walk") || napping)
      unattended(m_deps.controller.playAction("stand"), "standing");
  }
  recomputeBusy();
  if (!hidden) {
    // Notifications that came while hidden could not start roaming or the stroll, so they are made
    // up for here. An open need kept its last announcement time, so its bubble returns only once
    // kNagEvery has passed.
    petsChanged();
    checkNeeds();
  }
}

void Companion::keepClearOf(std::optional<QRect> area) {
  if (m_shutDown) return;
  // The walker hears of the area even when the pet will not move now, and an empty value passes
  // through as well. The rest decides only whether to step aside at once.
  m_deps.walker.keepClearOf(area);
  const auto* pet = m_deps.controller.currentPet();
  // A pet the user holds, has hidden or asked for something stays where it is.
  if (!area || m_hidden || m_dragging || !pet || !pet->hasAction("walk") ||
      !(currentActionIs("stand") || currentActionIs("sleep") || currentActionIs("walk")))
    return;
  const QRect bounds = m_deps.mover.bounds();
  const auto workArea = displayWorkArea(m_deps.displays, bounds);
  if (!workArea) return;
  const auto left = domain::clearOf(app::toRect(bounds), app::toRect(*area), *workArea,
                                    bounds.width() * domain::kEmptySide);
  if (!left) return;
  log::line(log::petWindow(),
            "walking aside from a window in use, to x " + std::to_string(static_cast<int>(*left)));
  m_napTimer.cancel();
  m_roamTimer.cancel();
  m_deps.voicePlayer.stop();
  // The new generation taken in walkBy() supersedes a stroll under way. The target is captured by
  // value because the steps run only after the walk clip has been awaited.
  unattended(walkBy([this, left = *left] { return m_deps.walker.walkTo(left); }), "stepping aside");
}

void Companion::welcome(const std::string& petId) {
  if (m_shutDown) return;
  const auto* pet = m_deps.controller.currentPet();
  if (!pet || pet->id != petId) return;
  // The first voice is given only to a pet without a stored choice. A failed save is logged and
  // the stroll is still prepared.
  if (!pet->voices.empty() && !m_deps.voices.choice(petId)) {
    try {
      chooseVoiceFor(petId, pet->voices.front().id);
    } catch (const std::exception& error) {
      log::line(log::voice(), std::string("first voice not saved: ") + error.what());
    }
  }
  // Both times count from now: the stroll is not tried before kWelcomeAfter, and from then on
  // petsChanged() and dragEnded() may start it until m_welcomeUntil.
  m_welcomePetId = petId;
  m_welcomeUntil = now() + kWelcomeWithin;
  m_welcomeTimer = m_deps.scope.schedule(kWelcomeAfter, [this] {
    m_welcomeTimer.release();  // it has fired
    takeWelcomeStroll();
  });
}

void Companion::takeWelcomeStroll() {
  if (!m_welcomePetId || m_welcomeTimer.isActive() || m_shutDown) return;
  const auto* current = m_deps.controller.currentPet();
  // These conditions drop the welcome for good: another pet or none, a pet that cannot walk, or
  // too late. The ones further down leave it pending for the next call.
  if (!current || current->id != *m_welcomePetId || !current->hasAction("walk") ||
      now() > m_welcomeUntil) {
    m_welcomePetId.reset();
    return;
  }
  // Not on screen yet (a first adoption shows the pet once the library has heard of it), held,
  // or busy with something else (acting cute, announcing a need, a clip being prepared): the
  // stroll waits for the pet to stand idle again.
  if (m_hidden || m_dragging || !currentActionIs("stand") || m_deps.controller.busy() ||
      m_deps.walker.isWalking() || m_walksInFlight > 0)
    return;
  // Cleared first, because walk() changes the action, which can lead through petsChanged() back
  // here, and one welcome gives one stroll.
  m_welcomePetId.reset();
  unattended(walk(kWelcomeWalk), "welcome stroll");
}

// ---- Voices ----

std::vector<domain::PetVoice> Companion::availableVoices() const {
  const auto* pet = m_deps.controller.currentPet();
  return pet ? pet->voices : std::vector<domain::PetVoice>{};
}

std::optional<std::string> Companion::currentVoice() const {
  const auto* pet = m_deps.controller.currentPet();
  if (!pet) return std::nullopt;
  const auto chosen = m_deps.voices.choice(pet->id);
  if (!chosen) return std::nullopt;
  // A stored choice counts only while the pet still has that voice. One that matches none, such as
  // the value for switched off, reads as no voice.
  for (const auto& voice : pet->voices)
    if (voice.id == *chosen) return chosen;
  return std::nullopt;
}

void Companion::chooseVoiceFor(const std::string& petId, std::optional<std::string> voice) {
  if (m_shutDown) return;
  // Silence is stored as a value of its own, which keeps a pet that was muted apart from one for
  // which nothing was ever chosen.
  const std::string value = voice ? *voice : std::string(services::kVoiceOff);
  // Read before the choice is made, so that onVoiceChanged hears only of real changes; choosing
  // the same voice again is saved but not reported.
  const auto previous = m_deps.voices.choice(petId);
  // A failed save still changes the choice in memory: what follows from it happens all the same,
  // then the caller hears of the failure.
  std::exception_ptr saveFailure;
  try {
    m_deps.voices.choose(petId, value);
  } catch (const std::exception&) {
    saveFailure = std::current_exception();
  }
  if (previous != value && m_deps.onVoiceChanged) m_deps.onVoiceChanged(petId, value);
  if (!voice && isCurrent(petId)) m_deps.voicePlayer.stop();
  pushView();
  if (saveFailure) std::rethrow_exception(saveFailure);
}

void Companion::chooseVoice(std::optional<std::string> voice) {
  if (const auto* pet = m_deps.controller.currentPet()) chooseVoiceFor(pet->id, std::move(voice));
}

void Companion::toggleVoice() {
  const auto* pet = m_deps.controller.currentPet();
  if (m_shutDown || !pet || pet->voices.empty()) return;
  const std::string petId = pet->id;
  if (const auto voice = currentVoice()) {
    // Kept per pet and only in this object, so that switching on again brings back the same voice.
    m_rememberedVoice[petId] = *voice;
    chooseVoiceFor(petId, std::nullopt);
    return;
  }
  // The first voice is the fallback, used when nothing is remembered or the remembered voice is no
  // longer among the pet's own.
  std::string chosen = pet->voices.front().id;
  if (const auto remembered = m_rememberedVoice.find(petId); remembered != m_rememberedVoice.end())
    for (const auto& voice : pet->voices)
      if (voice.id == remembered->second) chosen = voice.id;
  chooseVoiceFor(petId, chosen);
}

// ---- The panel ----

std::optional<domain::HudView> Companion::view() const {
  const auto* pet = m_deps.controller.currentPet();
  const auto stats = m_deps.stats.current();
  if (!pet || !stats) return std::nullopt;
  // Three states: no value for a pet without voices, otherwise true or false for on or off.
  const std::optional<bool> voiceOn =
      pet->voices.empty() ? std::nullopt : std::optional(currentVoice().has_value());
  return domain::hudViewFor(*pet, *stats, m_openNeed, voiceOn, m_deps.stats.now());
}

void Companion::pushView() {
  // Changes while the panel is away are not lost: placeHud() builds a fresh view when it is shown
  // next.
  if (m_shutDown || !m_presenter.isShown()) return;
  if (const auto current = view()) unattended(m_hudBridge.update(*current), "hudUpdate");
}

void Companion::showHud() {
  unattended(placeHud(), "showHud");
}

QCoro::Task<> Companion::placeHud() {
  if (m_shutDown) co_return;
  const auto current = view();
  if (!current) co_return;
  const uint64_t sequence = ++m_hudSequence;
  try {
    const auto bounds = app::toRect(m_deps.mover.bounds());
    // If no display is found for the pet, its own bounds widened by the panel's width on every
    // side stand in, which leaves room for the panel around it.
    const auto area = displayWorkArea(m_deps.displays, m_deps.mover.bounds())
                          .value_or(domain::Rect{
                              bounds.left - domain::kHudWidth, bounds.top - domain::kHudWidth,
                              bounds.right + domain::kHudWidth, bounds.bottom + domain::kHudWidth});
    if (m_shutDown || sequence != m_hudSequence || !m_presenter.isShown()) co_return;
    const auto at = domain::hudPosition(bounds, area);
    // The smallest rectangle holding both pet and panel, so the gap between them counts as inside
    // and the pointer can cross it. With a pet from x 100 to 300 and the panel at 310, it runs
    // from 100 to 310 plus the panel's width.
    m_hoverRegion = domain::Rect{std::min(bounds.left, at.x), std::min(bounds.top, at.y),
                                 std::max(bounds.right, at.x + domain::kHudWidth),
                                 std::max(bounds.bottom, at.y + domain::kHudHeight)};
    co_await m_hudBridge.show(bounds, *current);
    // The pointer may have left while the panel was being shown, and the hide sent then may have
    // come too early, so it is repeated.
    if (!m_presenter.isShown()) co_await m_hudBridge.hide();
  } catch (const std::exception& error) {
    log::line(log::hud(), std::string("showHud failed: ") + error.what());
  }
}

void Companion::hideHud() {
  // Without a region the pointer counts as outside until the panel is placed again.
  m_hoverRegion.reset();
  unattended(m_hudBridge.hide(), "hudHide");
}

QCoro::Task<bool> Companion::pointerOverPetOrPanel() {
  if (!m_hoverRegion) co_return false;
  std::optional<QPointF> pointer;
  try {
    pointer = m_deps.cursor ? m_deps.cursor() : std::nullopt;
  } catch (const std::exception&) {
    co_return false;  // a pointer that cannot be read is outside
  }
  if (!pointer) co_return false;
  const auto& region = *m_hoverRegion;
  co_return pointer->x() >= region.left && pointer->x() < region.right &&
      pointer->y() >= region.top && pointer->y() < region.bottom;
}

QCoro::Task<> Companion::shutdown() {
  if (m_shutDown) co_return;
  // Set before anything is stopped: coroutines that wake up because of the stops below see it and
  // start nothing new. The panel's hiding comes last and is awaited, so the caller can wait for
  // it.
  m_shutDown = true;
  m_deps.voicePlayer.stop();
  m_presenter.dispose();
  ++m_roamGeneration;
  m_deps.walker.stop();
  m_roamTimer.cancel();
  m_needsTimer.cancel();
  m_bubbleTimer.cancel();
  m_hoverTimer.cancel();
  m_napTimer.cancel();
  co_await m_hudBridge.hide();
}

}  // namespace moxie::pet_window
