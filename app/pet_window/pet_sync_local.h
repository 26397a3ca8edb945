#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pet_window/pet_window_controller.h"
#include "services/seen_notices.h"
#include "services/stats_keeper.h"
#include "services/sync_service.h"
#include "services/voice_store.h"

namespace moxie::pet_window {

// What synchronisation reads and replaces in the pet window: the controller's library choices with
// the notices seen, the statistics keeper's records and the voice store's choices.
class PetSyncLocal final : public services::SyncLocal {
 public:
  PetSyncLocal(PetWindowController& controller, services::StatsKeeper& stats,
               services::VoiceStore& voices, services::SeenNotices& seen,
               std::function<void(const services::VoiceChoices&)> voicesChanged)
      : m_controller(controller),
        m_stats(stats),
        m_voices(voices),
        m_seen(seen),
        m_voicesChanged(std::move(voicesChanged)) {}
  ~PetSyncLocal() override;
  PetSyncLocal(const PetSyncLocal&) = delete;
  PetSyncLocal& operator=(const PetSyncLocal&) = delete;

  domain::SyncSettings settings() const override;
  QCoro::Task<> applySettings(domain::SyncSettings settings) override;
  domain::StatsMap stats() const override { return m_stats.all(); }
  void applyStats(const domain::StatsMap& stats) override { m_stats.applySynced(stats); }
  domain::SyncVoices voices() const override { return m_voices.all(); }
  void applyVoices(domain::SyncVoices voices) override;

  // Calls `changed` whenever the current pet, the adopted ones or the seen notices change.
  void watchSettings(std::function<void()> changed);
  // The user has seen the notice that this made-to-order pet is ready.
  void readySeen(const std::string& petId);

 private:
  void addSeen(const std::vector<std::string>& petIds);
  void compare();

  PetWindowController& m_controller;
  services::StatsKeeper& m_stats;
  services::VoiceStore& m_voices;
  services::SeenNotices& m_seen;
  std::function<void(const services::VoiceChoices&)> m_voicesChanged;
  std::optional<PetWindowController::Subscription> m_watch;
  std::function<void()> m_changed;
  domain::SyncSettings m_last;
};

}  // namespace moxie::pet_window
