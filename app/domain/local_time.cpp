#include "domain/local_time.h"

#include <ctime>
#include <optional>

namespace moxie::domain {
namespace {

constexpr int64_t kMsPerDay = 86'400'000;

int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The local calendar fields of t; false when the C library cannot represent it.
bool localFields(TimePoint t, std::tm& fields) {
  const std::time_t seconds = static_cast<std::time_t>(floorDiv(toMillis(t), 1000));
  return localtime_r(&seconds, &fields) != nullptr;
}

// mktime for fields whose own daylight-saving flag is already set; none when it cannot.
std::optional<std::time_t> mktimeOf(std::tm fields) {
  fields.tm_yday = -1;  // mktime sets it on success, so a genuine -1 result can be told apart
  const std::time_t seconds = std::mktime(&fields);
  if (seconds == static_cast<std::time_t>(-1) && fields.tm_yday == -1) return std::nullopt;
  return seconds;
}

// The moment of local date `fields` at hour:minute. Where the clocks go back that wall time comes
// twice: the earlier one, whatever the C library was asked before (left to itself, mktime picks
// by its last answer). Where they go forward past it, the C library's choice.
bool fromLocalFields(std::tm fields, int hour, int minute, TimePoint& result) {
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = 0;
  std::optional<std::time_t> earliest;
  for (const int dst : {0, 1}) {
    std::tm attempt = fields;
    attempt.tm_isdst = dst;
    const auto seconds = mktimeOf(attempt);
    std::tm back{};
    if (!seconds || !localtime_r(&*seconds, &back)) continue;
    const bool same = back.tm_year == fields.tm_year && back.tm_mon == fields.tm_mon &&
                      back.tm_mday == fields.tm_mday && back.tm_hour == hour &&
                      back.tm_min == minute;
    if (same && (!earliest || *seconds < *earliest)) earliest = seconds;
  }
  if (!earliest) {
    fields.tm_isdst = -1;
    earliest = mktimeOf(fields);
  }
  if (!earliest) return false;
  if (*earliest > INT64_MAX / 1000 || *earliest < INT64_MIN / 1000) return false;
  result = fromMillis(static_cast<int64_t>(*earliest) * 1000);
  return true;
}

// Beyond what the C library represents: UTC days, saturating at the ends of the range.
TimePoint utcAt(TimePoint t, int hour, int minute) {
  const int64_t day = floorDiv(toMillis(t), kMsPerDay);
  const int64_t offset = (int64_t{hour} * 60 + minute) * 60'000;
  if (day <= INT64_MIN / kMsPerDay) return fromMillis(INT64_MIN);
  if (day >= (INT64_MAX - offset) / kMsPerDay) return fromMillis(INT64_MAX);
  return fromMillis(day * kMsPerDay + offset);
}

}  // namespace

TimePoint dayOf(TimePoint t) {
  std::tm fields{};
  TimePoint midnight;
  if (localFields(t, fields) && fromLocalFields(fields, 0, 0, midnight)) return midnight;
  return utcAt(t, 0, 0);
}

TimePoint atLocalTime(TimePoint t, int hour, int minute) {
  std::tm fields{};
  TimePoint result;
  if (localFields(t, fields) && fromLocalFields(fields, hour, minute, result)) return result;
  return utcAt(t, hour, minute);
}

int localHour(TimePoint t) {
  std::tm fields{};
  if (localFields(t, fields)) return fields.tm_hour;
  return static_cast<int>(
      floorDiv(toMillis(t) - floorDiv(toMillis(t), kMsPerDay) * kMsPerDay, 3'600'000));
}

int64_t localDayNumber(TimePoint t) {
  std::tm fields{};
  if (!localFields(t, fields)) return floorDiv(toMillis(t), kMsPerDay);
  const int64_t year = int64_t{fields.tm_year} + 1900;
  if (year < -32767 || year > 32767) return floorDiv(toMillis(t), kMsPerDay);
  const std::chrono::year_month_day date{
      std::chrono::year(static_cast<int>(year)),
      std::chrono::month(static_cast<unsigned>(fields.tm_mon + 1)),
      std::chrono::day(static_cast<unsigned>(fields.tm_mday))};
  return std::chrono::sys_days(date).time_since_epoch().count();
}

}  // namespace moxie::domain
