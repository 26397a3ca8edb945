#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "domain/library.h"
#include "domain/library_state.h"
#include "domain/pet.h"
#include "moxie/platform/scope.h"
#include "pet_window/alpha_clip_player.h"
#include "services/pet_library.h"
#include "services/settings_store.h"

namespace moxie::pet_window {

using domain::AdoptError;

// The pet window's model: the scanned pets, the library state, the action on screen, a busy flag
// and an error caption. Shows the current pet's actions through the matte cache and the clip
// player, adopts pets for the main window and for synchronisation, and tells its listeners after
// every change. Pet window thread only; lives in the pet window's scope.
class PetWindowController {
 public:
  struct Dependencies {
    // The matte file of a clip (MatteCache.ensure).
    std::function<QCoro::Task<std::filesystem::path>(std::filesystem::path clip)> ensureMatte;
    services::PetLibrary& library;
    // A pet became current on the user's request: its id and whether it was newly adopted.
    std::function<void(const std::string& id, bool isNew)> onSwitch;
    ClipPlayer& player;
    // Tells the main window the new state.
    std::function<QCoro::Task<>(domain::LibraryState state)> onState;
    services::SettingsStore& settings;
  };
  static constexpr platform::Millis kPrepareLimit{55'000};

  PetWindowController(platform::Scope& scope, Dependencies dependencies);

  // Scans, loads the library state (moving on to a complete adopted pet when the current one is
  // gone) and shows the current pet standing.
  QCoro::Task<> boot();
  // Shows an action of the current pet unless busy, preparing, or the looping action is on screen
  // already; a failure only sets the caption.
  QCoro::Task<> playAction(std::string action);
  // Makes a pet the current companion on the user's request; throws AdoptError.
  QCoro::Task<> adopt(std::string id);
  // Takes over a library state that came from the server.
  QCoro::Task<> applySynced(domain::LibraryState synced);
  // Scans the library again; the state is unchanged.
  void rescan();

  const std::vector<domain::Pet>& pets() const { return m_pets; }
  const domain::LibraryState& state() const { return m_state; }
  const domain::Pet* currentPet() const;
  const std::optional<std::string>& currentAction() const { return m_currentAction; }
  const std::optional<std::string>& errorText() const { return m_errorText; }
  bool busy() const { return m_busy; }

  using Subscription = uint64_t;
  // Runs after every change, in subscription order.
  Subscription subscribe(std::function<void()> listener);
  void unsubscribe(Subscription subscription);

 private:
  QCoro::Task<> show(std::string action);
  void oneShotEnded();
  QCoro::Task<> prepareAndPlay(domain::Pet pet, std::string action);
  QCoro::Task<> adoptPet(std::string id, bool fromUser);
  void persist();
  void notify();

  platform::Scope& m_scope;
  Dependencies m_dependencies;
  std::vector<domain::Pet> m_pets;
  domain::LibraryState m_state;
  std::optional<std::string> m_currentAction;
  std::optional<std::string> m_errorText;
  bool m_busy = false;
  // A one-shot clip reached its end while something else was being prepared.
  bool m_endedWhileBusy = false;
  std::set<std::string> m_loggedFailures;
  std::map<Subscription, std::function<void()>> m_listeners;
  Subscription m_lastSubscription = 0;
};

}  // namespace moxie::pet_window
