#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/local_time.h"
#include "domain/pet.h"

namespace moxie::domain {

using Json = nlohmann::ordered_json;

// A statistics record that cannot be read; the message names the first bad key.
class StatsFormatError : public std::runtime_error {
 public:
  explicit StatsFormatError(const std::string& what) : std::runtime_error(what) {}
};

// One pet's care statistics. A value: every operation returns a new one.
struct PetStats {
  double intimacy = 50;  // 0..100, never decreases
  double satiety = 50;   // 0..100, falls over time (animals only)
  double health = 100;   // 0..100, follows satiety
  TimePoint companionStartedAt;
  TimePoint interactionDay;  // local midnight of the day todayInteractions counts
  int64_t todayInteractions = 0;
  TimePoint updatedAt;  // the moment the values were last advanced to

  // A pet seen for the first time: its companionship starts now.
  static PetStats fresh(TimePoint now);

  // The seven keys in the order intimacy, satiety, health, companionStartedAt, interactionDay,
  // todayInteractions, updatedAt; the values as floating-point numbers (50.0), the times as
  // integer milliseconds.
  Json toJson() const;
  // Reads the keys in that order and throws StatsFormatError for the first bad one. Any number is
  // accepted for the values, only integers for the times and the count; nothing is clamped.
  static PetStats fromJson(const Json& object);

  friend bool operator==(const PetStats&, const PetStats&) = default;
};

// People have no satiety: it is neither advanced nor shown for them.
bool hasSatiety(Species species);

// The most time one advance simulates.
inline constexpr std::chrono::days kMaxSimulated{30};

// The record advanced to `now` in steps of one minute (at most 30 days), then rolled to now's
// day. A clock that did not move or went back changes only updatedAt (and the day).
PetStats advanceStats(const PetStats& stats, TimePoint now, bool hasSatiety);
// The record with todayInteractions reset when `now` is on another local day.
PetStats rollDay(const PetStats& stats, TimePoint now);
// Advances to `now`, then counts one interaction: intimacy + 1, satiety + 30 when `fed`.
PetStats recordInteraction(const PetStats& stats, TimePoint now, bool fed, bool hasSatiety);
// One pet's records from two machines, with the interactions of both kept: the older record's
// values are aged to the newer one's time (as an animal's, at most 30 days: ageing only lowers
// what it is compared with; the day is not rolled, since a server may merge in another time
// zone), then each value takes the larger (they rise only through interactions), the
// companionship its earlier start and today's count the later day's (the larger on the same day).
PetStats mergeStats(const PetStats& a, const PetStats& b);
// Calendar days from the companionship's first day to now's, counting both; at least 1.
int64_t companionDays(const PetStats& stats, TimePoint now);
// The pet's status from its rounded values.
std::string_view statusText(const PetStats& stats, bool hasSatiety);

// Pet id to statistics, in the order the pets were first put.
class StatsMap {
 public:
  using Entry = std::pair<std::string, PetStats>;

  const PetStats* find(const std::string& petId) const;
  bool contains(const std::string& petId) const { return find(petId) != nullptr; }
  // Replaces the pet's record in place, or appends it.
  void put(const std::string& petId, PetStats stats);

  bool empty() const { return m_entries.empty(); }
  size_t size() const { return m_entries.size(); }
  std::vector<Entry>::const_iterator begin() const { return m_entries.begin(); }
  std::vector<Entry>::const_iterator end() const { return m_entries.end(); }

  friend bool operator==(const StatsMap&, const StatsMap&) = default;

 private:
  std::vector<Entry> m_entries;
};

}  // namespace moxie::domain

template <>
struct std::hash<moxie::domain::PetStats> {
  size_t operator()(const moxie::domain::PetStats& stats) const noexcept;
};
