/*
 * Holds the records in memory as the working copy and treats the store as their backup. Each
 * change takes the same path: bring the current pet's record up to now, put it in the map, save,
 * then notify. A failed save is logged and remembered, not thrown, so listeners still hear of the
 * change and a later tick retries. While the document on disk is unread, each save first tries to
 * read it and join its records to those in memory.
 */
#include "services/stats_keeper.h"

#include <cmath>

#include "services/log.h"

namespace moxie::services {
namespace {

using domain::PetStats;

// What the user sees (values rounded to integers) and the day counters; updatedAt is not.
bool sameVisible(const PetStats& a, const PetStats& b) {
  // 70.4 falling to 70.2 still shows 70 and counts as the same; 70.6 falling to 70.4 goes from 71
  // to 70 and does not.
  return std::round(a.satiety) == std::round(b.satiety) &&
         std::round(a.health) == std::round(b.health) &&
         std::round(a.intimacy) == std::round(b.intimacy) &&
         a.todayInteractions == b.todayInteractions && a.interactionDay == b.interactionDay &&
         a.companionStartedAt == b.companionStartedAt;
}

}  // namespace

StatsKeeper::StatsKeeper(StatsStore& store, std::function<void()> onSaved,
                         const platform::Clock& clock)
    : m_store(store), m_onSaved(std::move(onSaved)), m_clock(clock), m_all(store.load()) {}

domain::TimePoint StatsKeeper::now() const {
  return domain::fromMillis(m_clock.nowMs());
}

std::optional<PetStats> StatsKeeper::current() const {
  if (!m_currentPetId) return std::nullopt;
  const PetStats* stats = m_all.find(*m_currentPetId);
  return stats ? std::optional<PetStats>(*stats) : std::nullopt;
}

void StatsKeeper::select(std::optional<std::string> petId, bool hasSatiety) {
  m_currentPetId = std::move(petId);
  m_hasSatiety = hasSatiety;
  if (m_currentPetId) {
    const domain::TimePoint at = now();
    const PetStats* known = m_all.find(*m_currentPetId);
    // Absent from memory does not mean new when the file was never read, so the pet is marked for
    // its stored record to replace the fresh one later.
    if (!known && m_store.unread()) m_freshWhileUnread.insert(*m_currentPetId);
    const PetStats stats = known ? *known : PetStats::fresh(at);
    put(*m_currentPetId, domain::advanceStats(stats, at, m_hasSatiety));
    save();
  }
  notify();
}

void StatsKeeper::interact(const std::string& kind) {
  const auto stats = current();
  if (!stats) return;
  put(*m_currentPetId, domain::recordInteraction(*stats, now(), kind == "feed", m_hasSatiety));
  save();
  notify();
}

void StatsKeeper::tick() {
  const auto previous = current();
  if (!previous) return;
  const PetStats next = domain::advanceStats(*previous, now(), m_hasSatiety);
  put(*m_currentPetId, next);
  // The record in memory has already advanced, so skipping the write only leaves the file slightly
  // behind.
  if (!sameVisible(*previous, next) || m_unsaved) save();
  notify();
}

void StatsKeeper::applySynced(const domain::StatsMap& synced) {
  if (synced.empty()) return;
  for (const auto& [petId, stats] : synced) {
    put(petId, stats);
    // A synchronised record is no longer a placeholder, so recovery must not replace it with the
    // stored one.
    m_freshWhileUnread.erase(petId);
  }
  if (m_currentPetId && synced.contains(*m_currentPetId))
    put(*m_currentPetId, domain::advanceStats(*current(), now(), m_hasSatiety));
  save();
  notify();
}

StatsKeeper::Subscription StatsKeeper::subscribe(std::function<void()> listener) {
  m_listeners.emplace(++m_lastSubscription, std::move(listener));
  return m_lastSubscription;
}

void StatsKeeper::unsubscribe(Subscription subscription) {
  m_listeners.erase(subscription);
}

void StatsKeeper::put(const std::string& petId, PetStats stats) {
  m_all.put(petId, std::move(stats));
}

void StatsKeeper::recoverUnread() {
  // Nothing is written over a document that was never read; once it reads, its records join the
  // ones kept in memory meanwhile.
  const domain::StatsMap stored = m_store.load();
  // Still unread: the save that follows throws, which marks the change unsaved and brings the next
  // tick back here.
  if (m_store.unread()) return;
  for (const auto& [petId, stats] : stored) {
    // A record in memory wins unless it was a placeholder. With a fresh and b synchronised in
    // memory, and a, b, c on disk, a and c come from disk and b stays.
    if (m_all.contains(petId) && !m_freshWhileUnread.contains(petId)) continue;
    const bool isCurrent = m_currentPetId == petId;
    // The stored record dates from an earlier run, so the current pet's is advanced before anyone
    // reads it.
    put(petId, isCurrent ? domain::advanceStats(stats, now(), m_hasSatiety) : stats);
  }
  m_freshWhileUnread.clear();
}

void StatsKeeper::save() {
  // Must come before the write, so that the map written already includes the recovered records.
  if (m_store.unread()) recoverUnread();
  try {
    m_store.save(m_all);
  } catch (const std::exception& error) {
    m_unsaved = true;
    log::line(log::stats(), std::string("stats save failed: ") + error.what());
    return;
  }
  m_unsaved = false;
  if (m_onSaved) m_onSaved();
}

void StatsKeeper::notify() {
  // A listener may unsubscribe itself or others.
  const auto listeners = m_listeners;
  // Walking a copy keeps the iteration and the running function valid when a listener
  // unsubscribes. The lookup skips those removed during this round; those added wait for the next.
  for (const auto& [id, listener] : listeners)
    if (m_listeners.contains(id)) listener();
}

}  // namespace moxie::services
