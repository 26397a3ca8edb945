/*
 * Keeps the pet list, the library state and the clip on screen in step. New clips go through
 * prepareAndPlay, which awaits the matte file and then the player; show wraps it for actions and
 * adoptPet for a change of pet. During those waits m_busy and the state's preparing id turn other
 * requests away, and a clip end that arrives meanwhile is kept in m_endedWhileBusy. A finished
 * adoption or merge is saved, told to the listeners and then passed to onState.
 */
#include "pet_window/pet_window_controller.h"

#include <algorithm>

#include "moxie/platform/async.h"
#include "services/log.h"

namespace moxie::pet_window {

using domain::LibraryState;
using domain::Pet;

PetWindowController::PetWindowController(platform::Scope& scope, Dependencies dependencies)
    : m_scope(scope), m_dependencies(std::move(dependencies)) {}

const Pet* PetWindowController::currentPet() const {
  const auto& id = m_state.currentPetId();
  return id ? domain::byId(m_pets, *id) : nullptr;
}

PetWindowController::Subscription PetWindowController::subscribe(std::function<void()> listener) {
  // Numbers count up from 1, so the map's key order is the order of subscription.
  m_listeners.emplace(++m_lastSubscription, std::move(listener));
  return m_lastSubscription;
}

void PetWindowController::unsubscribe(Subscription subscription) {
  m_listeners.erase(subscription);
}

void PetWindowController::notify() {
  // A listener may unsubscribe itself or others.
  const auto listeners = m_listeners;
  // Walks the copy but asks the live map: if listener 1 removes listener 3, then 2 still runs and
  // 3 is skipped. A listener added during the round is first called in the next one.
  for (const auto& [id, listener] : listeners)
    if (m_listeners.contains(id)) listener();
}

void PetWindowController::persist() {
  try {
    m_dependencies.settings.save(m_state);
  } catch (const std::exception& error) {
    log::line(log::petWindow(), std::string("settings save failed: ") + error.what());
  }
}

void PetWindowController::rescan() {
  m_pets = m_dependencies.library.scan();
  notify();
}

QCoro::Task<> PetWindowController::boot() {
  m_pets = m_dependencies.library.scan();
  LibraryState state = m_dependencies.settings.load();
  if (const auto& current = state.currentPetId()) {
    const Pet* pet = domain::byId(m_pets, *current);
    if (!pet || !services::isComplete(*pet)) {
      std::optional<std::string> replacement;
      // The first complete pet in adoption order wins: with a current "a" that is gone, adopted a,
      // b, c and an incomplete b, the choice is c. If none is complete, there is no current pet.
      for (const auto& id : state.adoptedPetIds()) {
        const Pet* candidate = domain::byId(m_pets, id);
        if (candidate && services::isComplete(*candidate)) {
          replacement = id;
          break;
        }
      }
      state = LibraryState(replacement, state.adoptedPetIds());
      // persist saves m_state, so the corrected state has to be in place first.
      m_state = state;
      persist();
    }
  }
  m_state = state;
  notify();
  if (currentPet()) co_await show("stand");
  co_await m_dependencies.onState(m_state);
}

QCoro::Task<> PetWindowController::playAction(std::string action) {
  const Pet* pet = currentPet();
  if (!pet || !pet->hasAction(action) || m_busy || m_state.preparingPetId()) co_return;
  // A looping clip on screen is left running, whereas a one-shot may be played again.
  if (m_currentAction == action && domain::isLooping(action)) co_return;
  co_await show(std::move(action));
}

QCoro::Task<> PetWindowController::show(std::string action) {
  m_busy = true;
  bool shown = false;
  try {
    // Needs a current pet, which both callers check. The pet is passed by value, so a rescan
    // during the waits cannot pull it away.
    co_await prepareAndPlay(*currentPet(), action);
    m_currentAction = action;
    m_errorText.reset();
    shown = true;
  } catch (const std::exception& error) {
    m_errorText = "「" + domain::labelFor(action) + "」准备失败";
    // Once per pet, action and cause: the caption says that it failed, the log says why.
    const std::string line = "preparing " + (currentPet() ? currentPet()->id : std::string("?")) +
                             " " + action + " failed: " + error.what();
    if (m_loggedFailures.insert(line).second) log::line(log::petWindow(), line);
  }
  m_busy = false;
  // A one-shot that ended meanwhile is still on screen, frozen on its last frame.
  const bool stand = std::exchange(m_endedWhileBusy, false) && !shown;
  notify();
  // Has to come after m_busy is cleared, or playAction would return at once. Had the new clip been
  // shown, it would have replaced the frozen one and no return to standing would be needed.
  if (stand) playAction("stand");
}

void PetWindowController::oneShotEnded() {
  // playAction would ignore the request in this state, so the end is noted for show or adoptPet to
  // act on when they finish.
  if (m_busy || m_state.preparingPetId())
    m_endedWhileBusy = true;
  else
    playAction("stand");
}

QCoro::Task<> PetWindowController::prepareAndPlay(Pet pet, std::string action) {
  // Only the preparation is bounded: a play abandoned half-way would still go on to replace the
  // clip on screen, behind the back of a caller already told it failed. Playing itself is short
  // (an open, at most half a second's wait for a first frame, a play).
  const auto matte = co_await platform::withTimeout(
      m_scope, kPrepareLimit, m_dependencies.ensureMatte(pet.actionFile(action)),
      "preparing " + action + " took longer than 55 s");
  std::function<void()> onEnd;
  if (!domain::isLooping(action)) onEnd = [this] { oneShotEnded(); };
  co_await m_dependencies.player.play(matte, domain::isLooping(action), std::move(onEnd));
  log::line(log::petWindow(), "showing " + pet.id + " " + action);
}

QCoro::Task<> PetWindowController::adopt(std::string id) {
  co_await adoptPet(std::move(id), true);
}

QCoro::Task<> PetWindowController::adoptPet(std::string id, bool fromUser) {
  const Pet* found = domain::byId(m_pets, id);
  if (!found) throw AdoptError("unknown_pet", "");
  if (!services::isComplete(*found)) throw AdoptError("missing_assets", "");
  // The pet is current already: the state is told again, but the clip is not restarted and nothing
  // is saved.
  if (m_state.currentPetId() == id && !m_state.preparingPetId()) {
    co_await m_dependencies.onState(m_state);
    co_return;
  }
  if (m_busy || m_state.preparingPetId()) throw AdoptError("busy", "");
  // A copy, because found points into m_pets, which a rescan replaces during the waits below.
  const Pet pet = *found;
  // From here the preparing id keeps out other actions and adoptions, even while onState is
  // awaited and m_busy is not yet set.
  m_state = m_state.preparing(id);
  notify();
  co_await m_dependencies.onState(m_state);

  m_busy = true;
  std::optional<std::string> failure;
  try {
    co_await prepareAndPlay(pet, "stand");
  } catch (const std::exception& error) {
    // C++ allows no co_await in a catch block, so the reason is kept and the failure handled after
    // it.
    failure = error.what();
  }
  if (failure) {
    m_state = m_state.preparing(std::nullopt);
    notify();
    co_await m_dependencies.onState(m_state);
    m_busy = false;
    // The old pet stays current. If its one-shot ended meanwhile, it goes back to standing, which
    // works only now that both guards are cleared.
    if (std::exchange(m_endedWhileBusy, false)) playAction("stand");
    throw AdoptError("prepare_failed", *failure);
  }
  m_busy = false;
  // The new pet's clip has replaced the one that ended, so that end no longer matters.
  m_endedWhileBusy = false;
  // Read from the state as it was before this adoption.
  const bool isNew = !m_state.isAdopted(id);
  m_state = m_state.adopted(id);
  m_currentAction = "stand";
  m_errorText.reset();
  persist();
  notify();
  if (fromUser && m_dependencies.onSwitch) m_dependencies.onSwitch(id, isNew);
  co_await m_dependencies.onState(m_state);
}

QCoro::Task<> PetWindowController::applySynced(LibraryState synced) {
  if (const auto& id = synced.currentPetId()) {
    const Pet* pet = domain::byId(m_pets, *id);
    // When the synced pet is absent, incomplete or comes at a busy moment, the current pet stays
    // and just the adopted list is merged below.
    if (pet && services::isComplete(*pet) && m_state.currentPetId() != *id && !m_busy &&
        !m_state.preparingPetId()) {
      try {
        co_await adoptPet(*id, false);
      } catch (const AdoptError& error) {
        log::line(log::petWindow(),
                  "synced pet " + *id + " not shown: " + error.code() +
                      (std::string(error.what()).empty() ? std::string()
                                                         : " (" + std::string(error.what()) + ")"));
      }
    }
  }
  // The synced list is the base, and both current pets are added if missing: a and b with synced
  // current c and own current d give a, b, c, d.
  std::vector<std::string> merged = synced.adoptedPetIds();
  const auto addMissing = [&merged](const std::optional<std::string>& id) {
    if (id && std::find(merged.begin(), merged.end(), *id) == merged.end()) merged.push_back(*id);
  };
  addMissing(synced.currentPetId());
  addMissing(m_state.currentPetId());
  // Built from m_state as it is after the wait above, so a pet just adopted counts as the current
  // one.
  LibraryState next(m_state.currentPetId(), std::move(merged), m_state.preparingPetId());
  // An equal state ends here, with no save and no notification.
  if (next == m_state) co_return;
  m_state = std::move(next);
  persist();
  notify();
  co_await m_dependencies.onState(m_state);
}

}  // namespace moxie::pet_window
