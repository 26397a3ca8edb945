#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "domain/stats.h"
#include "moxie/platform/time.h"
#include "services/stats_store.h"

namespace moxie::services {

// Every pet's statistics for the life of the pet window, loaded once at construction. Advances the
// current pet's record on selection, interaction, each tick and synchronisation, saves through the
// store and tells its listeners after every change. Pet window thread only.
class StatsKeeper {
 public:
  // `onSaved` runs after each successful save (synchronisation learns that statistics changed).
  StatsKeeper(StatsStore& store, std::function<void()> onSaved, const platform::Clock& clock);

  // The current pet's record; none without a current pet.
  std::optional<domain::PetStats> current() const;
  const std::optional<std::string>& currentPetId() const { return m_currentPetId; }
  domain::TimePoint now() const;

  // Makes `petId` current (none: no pet). A pet seen for the first time starts its companionship
  // now. Its record is advanced and saved.
  void select(std::optional<std::string> petId, bool hasSatiety);
  // One user action on the current pet; "feed" also feeds it. Saved at once.
  void interact(const std::string& kind);
  // Advances the current pet; saves only when a rounded value or a day counter changed, or when
  // the last save failed.
  void tick();
  // Takes records that came from the server; the current pet's is advanced to now. Saved.
  void applySynced(const domain::StatsMap& synced);
  // A copy of every record, for synchronisation.
  domain::StatsMap all() const { return m_all; }

  using Subscription = uint64_t;
  // Runs after every change, in subscription order.
  Subscription subscribe(std::function<void()> listener);
  void unsubscribe(Subscription subscription);

 private:
  void put(const std::string& petId, domain::PetStats stats);
  void save();
  void recoverUnread();
  void notify();

  StatsStore& m_store;
  std::function<void()> m_onSaved;
  const platform::Clock& m_clock;
  domain::StatsMap m_all;
  std::optional<std::string> m_currentPetId;
  bool m_hasSatiety = true;
  bool m_unsaved = false;  // the last save failed
  // Pets given a fresh record while stats.json could not be read: their stored record wins once
  // the document reads again.
  std::set<std::string> m_freshWhileUnread;
  std::map<Subscription, std::function<void()>> m_listeners;
  Subscription m_lastSubscription = 0;
};

}  // namespace moxie::services
