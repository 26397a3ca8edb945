#pragma once

#include <chrono>
#include <cstdint>

namespace moxie::domain {

// A moment, in milliseconds since the Unix epoch. Calendar questions about it are answered in the
// machine's local time zone (TZ honoured; a test that sets TZ calls tzset()).
using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

inline TimePoint fromMillis(int64_t ms) {
  return TimePoint(std::chrono::milliseconds(ms));
}
inline int64_t toMillis(TimePoint t) {
  return t.time_since_epoch().count();
}

// Local midnight of t's local calendar date.
TimePoint dayOf(TimePoint t);

// The moment hour:minute (local wall-clock time) on t's local calendar date.
TimePoint atLocalTime(TimePoint t, int hour, int minute);

// The hour (0 to 23) of t's local wall-clock time.
int localHour(TimePoint t);

// t's local calendar date as a day count since 1970-01-01 of a calendar without daylight saving,
// so that differences between two dates are whole days whatever the clocks did in between.
int64_t localDayNumber(TimePoint t);

}  // namespace moxie::domain
