#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "domain/local_time.h"

namespace moxie::testing {

// Central European time with its daylight-saving rules, spelled out so that no time zone database
// is needed: clocks go forward at 02:00 on the last Sunday of March and back at 03:00 on the last
// Sunday of October.
inline constexpr const char* kBerlinZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets TZ for the life of the object and restores the previous value.
class LocalZone {
 public:
  explicit LocalZone(const char* zone = kBerlinZone) {
    if (const char* previous = std::getenv("TZ")) m_previous = previous;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (m_previous)
      ::setenv("TZ", m_previous->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> m_previous;
};

// A local wall-clock time in the zone in force.
inline domain::TimePoint localTime(int year, int month, int day, int hour = 0, int minute = 0,
                                   int second = 0, int ms = 0) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return domain::fromMillis(static_cast<int64_t>(std::mktime(&fields)) * 1000 + ms);
}

}  // namespace moxie::testing
