/*
 * Gives synchronisation one view of settings that live in two places, the controller's state and
 * the seen notices. Changes from either side end in compare, which sets the combined settings
 * against m_last and calls the watcher only when they differ.
 */
#include "pet_window/pet_sync_local.h"

#include "services/log.h"

namespace moxie::pet_window {

PetSyncLocal::~PetSyncLocal() {
  if (m_watch) m_controller.unsubscribe(*m_watch);
}

domain::SyncSettings PetSyncLocal::settings() const {
  const auto& state = m_controller.state();
  return {state.currentPetId(), state.adoptedPetIds(), m_seen.readyPetIds()};
}

QCoro::Task<> PetSyncLocal::applySettings(domain::SyncSettings settings) {
  addSeen(settings.seenReadyPetIds);
  co_await m_controller.applySynced(
      domain::LibraryState(settings.currentPetId, settings.adoptedPetIds, std::nullopt));
}

void PetSyncLocal::applyVoices(domain::SyncVoices voices) {
  m_voices.replaceAll(std::move(voices));
  if (m_voicesChanged) m_voicesChanged(m_voices.all());
}

void PetSyncLocal::watchSettings(std::function<void()> changed) {
  if (m_watch) m_controller.unsubscribe(*m_watch);
  m_changed = std::move(changed);
  // The baseline is taken before subscribing, so the first notification does not report settings
  // that were there already.
  m_last = settings();
  m_watch = m_controller.subscribe([this] { compare(); });
}

void PetSyncLocal::readySeen(const std::string& petId) {
  addSeen({petId});
}

void PetSyncLocal::addSeen(const std::vector<std::string>& petIds) {
  try {
    m_seen.add(petIds);
  } catch (const std::exception& error) {
    // Seen in memory all the same; the next addition writes it again.
    log::line(log::custom(), std::string("seen notices not saved: ") + error.what());
  }
  compare();
}

void PetSyncLocal::compare() {
  auto now = settings();
  if (now == m_last) return;
  // Stored before the callback runs, so a callback that leads back here finds nothing new and does
  // not repeat itself.
  m_last = std::move(now);
  if (m_changed) m_changed();
}

}  // namespace moxie::pet_window
