#include "pet_window/pet_sync_local.h"

namespace moxie::pet_window {

PetSyncLocal::~PetSyncLocal() {
  if (m_watch) m_controller.unsubscribe(*m_watch);
}

domain::SyncSettings PetSyncLocal::settings() const {
  const auto& state = m_controller.state();
  return {state.currentPetId(), state.adoptedPetIds()};
}

QCoro::Task<> PetSyncLocal::applySettings(domain::SyncSettings settings) {
  co_await m_controller.applySynced(
      domain::LibraryState(settings.currentPetId, settings.adoptedPetIds, std::nullopt));
}

void PetSyncLocal::applyVoices(domain::SyncVoices voices) {
  m_voices.replaceAll(std::move(voices));
  if (m_voicesChanged) m_voicesChanged(m_voices.all());
}

void PetSyncLocal::watchSettings(std::function<void()> changed) {
  if (m_watch) m_controller.unsubscribe(*m_watch);
  m_seen = settings();
  m_watch = m_controller.subscribe([this, changed = std::move(changed)] {
    auto now = settings();
    if (now == m_seen) return;
    m_seen = std::move(now);
    changed();
  });
}

}  // namespace moxie::pet_window
