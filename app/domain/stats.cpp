/*
 * Keeps a pet's intimacy, satiety and health, ages them with the passing of time, and stores,
 * merges and words them. A record carries the time it was last brought up to date; advanceStats
 * simulates from there to now through decay and then lets rollDay start a new daily count.
 * recordInteraction builds on that, while mergeStats brings two records to the same moment before
 * combining them. The functions return new records and leave their input unchanged, so callers
 * must keep the result.
 */
#include "domain/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace moxie::domain {
namespace {

constexpr double kSatietyPerHour = 100.0 / 24;  // empty in a day
constexpr double kHealthLossPerHour = 2;        // while satiety is below 20
constexpr double kHealthGainPerHour = 5;        // while satiety is 50 or more, or for people
constexpr double kStepHours = 1.0 / 60;
constexpr double kMsPerHour = 3.6e6;

double clampValue(double value) {
  return std::clamp(value, 0.0, 100.0);
}

double readNumber(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number())
    throw StatsFormatError(std::string("stats \"") + key + "\" is not a number");
  return it->get<double>();
}

// Negative integers are accepted, which times before the epoch need; a number written with a
// fraction, such as 5.0, is refused.
int64_t readInteger(const Json& object, const char* key) {
  auto it = object.find(key);
  // An unsigned value beyond the signed range is no usable integer either.
  if (it == object.end() || !it->is_number_integer() ||
      (it->is_number_unsigned() &&
       it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))
    throw StatsFormatError(std::string("stats \"") + key + "\" is not an integer");
  return it->get<int64_t>();
}

}  // namespace

PetStats PetStats::fresh(TimePoint now) {
  return PetStats{.intimacy = 50,
                  .satiety = 50,
                  .health = 100,
                  .companionStartedAt = now,
                  .interactionDay = dayOf(now),
                  .todayInteractions = 0,
                  .updatedAt = now};
}

Json PetStats::toJson() const {
  Json object = Json::object();
  object["intimacy"] = intimacy;
  object["satiety"] = satiety;
  object["health"] = health;
  object["companionStartedAt"] = toMillis(companionStartedAt);
  object["interactionDay"] = toMillis(interactionDay);
  object["todayInteractions"] = todayInteractions;
  object["updatedAt"] = toMillis(updatedAt);
  return object;
}

// Throws at the first field that is missing or of the wrong type, so no half-filled record is
// returned.
PetStats PetStats::fromJson(const Json& object) {
  if (!object.is_object()) throw StatsFormatError("stats is not an object");
  PetStats stats;
  stats.intimacy = readNumber(object, "intimacy");
  stats.satiety = readNumber(object, "satiety");
  stats.health = readNumber(object, "health");
  stats.companionStartedAt = fromMillis(readInteger(object, "companionStartedAt"));
  stats.interactionDay = fromMillis(readInteger(object, "interactionDay"));
  stats.todayInteractions = readInteger(object, "todayInteractions");
  stats.updatedAt = fromMillis(readInteger(object, "updatedAt"));
  return stats;
}

bool hasSatiety(Species species) {
  return species != Species::girl && species != Species::boy && species != Species::anime;
}

// Any different day resets the count, an earlier one too, so setting the clock back over midnight
// also starts from zero.
PetStats rollDay(const PetStats& stats, TimePoint now) {
  const TimePoint today = dayOf(now);
  if (today == stats.interactionDay) return stats;
  PetStats rolled = stats;
  rolled.interactionDay = today;
  rolled.todayInteractions = 0;
  return rolled;
}

namespace {

// Satiety falls and health follows, in one-minute steps, for `hours`.
void decay(PetStats& next, double hours, bool hasSatiety) {
  double satiety = next.satiety;
  double health = next.health;
  while (hours > 0) {
    // The last step takes exactly what is left, which brings `hours` to zero and ends the loop.
    const double step = std::min(hours, kStepHours);
    if (hasSatiety) satiety = clampValue(satiety - step * kSatietyPerHour);
    // Health reads the satiety after this step's decrease.
    if (hasSatiety && satiety < 20) {
      health = clampValue(health - kHealthLossPerHour * step);
    } else if (!hasSatiety || satiety >= 50) {
      health = clampValue(health + kHealthGainPerHour * step);
    }
    hours -= step;
  }
  next.satiety = satiety;
  next.health = health;
}

}  // namespace

PetStats advanceStats(const PetStats& stats, TimePoint now, bool hasSatiety) {
  PetStats next = stats;
  next.updatedAt = now;
  // With the clock set back nothing ages, but updatedAt has already moved to the earlier time, so
  // ageing goes on from there and does not wait for the clock to catch up.
  if (now <= stats.updatedAt) return rollDay(next, now);
  // Limits the simulated span, and with it the number of one-minute steps, after a long absence.
  const TimePoint from = std::max(stats.updatedAt, now - kMaxSimulated);
  // count() is divided by milliseconds per hour, so this depends on time points that tick in
  // milliseconds.
  decay(next, static_cast<double>((now - from).count()) / kMsPerHour, hasSatiety);
  return rollDay(next, now);
}

PetStats recordInteraction(const PetStats& stats, TimePoint now, bool fed, bool hasSatiety) {
  // Ageing comes first: it may roll the day and zero the count, which would otherwise wipe out the
  // interaction being recorded. The feeding bonus is likewise added to the current satiety, so 80
  // becomes 100 and not 110.
  PetStats next = advanceStats(stats, now, hasSatiety);
  next.intimacy = clampValue(next.intimacy + 1);
  if (fed) next.satiety = clampValue(next.satiety + 30);
  if (next.todayInteractions < std::numeric_limits<int64_t>::max()) ++next.todayInteractions;
  return next;
}

namespace {

// The values aged from the record's time to `to` (at most 30 days), the day left as it is: a
// merge may run in another time zone than the one that counted the day's interactions.
PetStats agedValues(const PetStats& stats, TimePoint to) {
  PetStats next = stats;
  if (to <= stats.updatedAt) return next;
  int64_t span = 0;
  // Stored times can lie so far apart that their difference does not fit in 64 bits. As `to` is
  // the later one, the overflow is always upward, so the largest value stands in and is then cut
  // to the limit.
  if (__builtin_sub_overflow(toMillis(to), toMillis(stats.updatedAt), &span))
    span = std::numeric_limits<int64_t>::max();
  span = std::min<int64_t>(
      span, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxSimulated).count());
  // The species is not known here, so satiety is aged for every record.
  decay(next, static_cast<double>(span) / kMsPerHour, true);
  next.updatedAt = to;
  return next;
}

}  // namespace

PetStats mergeStats(const PetStats& a, const PetStats& b) {
  // On equal times b counts as the newer one, and agedValues then returns a unchanged.
  const bool bNewer = b.updatedAt >= a.updatedAt;
  const PetStats& newer = bNewer ? b : a;
  // Both records must describe the same moment before the larger values are taken. A satiety of 90
  // from 12 hours earlier counts as 40, so a newer 45 wins; compared directly, the 90 would undo
  // half a day of hunger.
  const PetStats older = agedValues(bNewer ? a : b, newer.updatedAt);
  PetStats merged = newer;
  merged.intimacy = std::max(newer.intimacy, older.intimacy);
  merged.satiety = std::max(newer.satiety, older.satiety);
  merged.health = std::max(newer.health, older.health);
  merged.companionStartedAt = std::min(a.companionStartedAt, b.companionStartedAt);
  if (older.interactionDay == newer.interactionDay) {
    // The larger count is taken, not the sum, so merging copies of the same record does not count
    // interactions twice.
    merged.todayInteractions = std::max(newer.todayInteractions, older.todayInteractions);
  } else if (older.interactionDay > newer.interactionDay) {
    // Day and count move together, since the count belongs to that day. If the older record has
    // the earlier day, its count is dropped.
    merged.interactionDay = older.interactionDay;
    merged.todayInteractions = older.todayInteractions;
  }
  return merged;
}

// The first day counts as 1: a difference of 0 between the day numbers gives 1, and a difference
// of 6 gives 7.
int64_t companionDays(const PetStats& stats, TimePoint now) {
  // A clock set before the first day still shows the first day.
  return std::max<int64_t>(1, localDayNumber(now) - localDayNumber(stats.companionStartedAt) + 1);
}

// Health is judged before satiety, so a pet both unwell and hungry reads as unwell. The limits
// apply to rounded values, unlike in decay: a satiety of 19.5 reads as 20 here but already costs
// health there.
std::string_view statusText(const PetStats& stats, bool hasSatiety) {
  // std::round takes halves away from zero.
  if (std::round(stats.health) < 60) return "不太舒服";
  if (!hasSatiety) return "状态很好";
  const double satiety = std::round(stats.satiety);
  if (satiety < 20) return "饿坏了";
  if (satiety < 50) return "有点饿了";
  return "状态很好";
}

// The pointer leads into the map's own entries and is null for an unknown id. Do not keep it
// across a put, which may overwrite or add entries.
const PetStats* StatsMap::find(const std::string& petId) const {
  for (const auto& [id, stats] : m_entries)
    if (id == petId) return &stats;
  return nullptr;
}

// Replacing in place keeps an entry's position and leaves one entry per id; new ids go to the end.
void StatsMap::put(const std::string& petId, PetStats stats) {
  for (auto& [id, kept] : m_entries) {
    if (id == petId) {
      kept = std::move(stats);
      return;
    }
  }
  m_entries.emplace_back(petId, std::move(stats));
}

}  // namespace moxie::domain

size_t std::hash<moxie::domain::PetStats>::operator()(
    const moxie::domain::PetStats& stats) const noexcept {
  size_t seed = 0;
  // The running seed enters each round, so the order of the calls matters and equal values in
  // different fields do not cancel out. A field left out would make records that differ only there
  // collide.
  const auto mix = [&seed](size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  mix(std::hash<double>{}(stats.intimacy));
  mix(std::hash<double>{}(stats.satiety));
  mix(std::hash<double>{}(stats.health));
  mix(std::hash<int64_t>{}(moxie::domain::toMillis(stats.companionStartedAt)));
  mix(std::hash<int64_t>{}(moxie::domain::toMillis(stats.interactionDay)));
  mix(std::hash<int64_t>{}(stats.todayInteractions));
  mix(std::hash<int64_t>{}(moxie::domain::toMillis(stats.updatedAt)));
  return seed;
}
