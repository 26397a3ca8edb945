#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "domain/local_time.h"

namespace moxie::domain {

enum class NeedKind { food, water };

// What the pet says in its speech bubble when the need opens.
std::string_view bubbleText(NeedKind kind);
// What the pet's status shows while the need is open.
std::string_view statusText(NeedKind kind);
// "food" or "water".
std::string_view nameOf(NeedKind kind);
std::optional<NeedKind> needKindNamed(std::string_view name);
// What the panel and the menu call `action` while `need` is open: feeding serves thirst too, so
// with a water need open it reads "喂水"; otherwise the action's own name.
std::string actionLabel(std::string_view action, std::optional<NeedKind> need);

// A daily meal or drink time, in local wall-clock time.
struct NeedSlot {
  int hour = 0;
  int minute = 0;
  NeedKind kind = NeedKind::food;
  friend bool operator==(const NeedSlot&, const NeedSlot&) = default;
};

// The fixed daily schedule, in order of the day; no two slots overlap.
inline constexpr std::array<NeedSlot, 6> kNeedSchedule = {{
    {8, 0, NeedKind::food},
    {10, 0, NeedKind::water},
    {12, 0, NeedKind::food},
    {15, 0, NeedKind::water},
    {18, 30, NeedKind::food},
    {21, 0, NeedKind::water},
}};

// How long a need stays open after its slot's time.
inline constexpr std::chrono::hours kNeedOpenFor{2};

// A slot that has come today and has not been served since.
struct Need {
  NeedSlot slot;
  TimePoint dueAt;  // today at the slot's time
  friend bool operator==(const Need&, const Need&) = default;
};

// The need open at `now`: a slot whose time today is at most two hours past and that was not
// served since (`lastServed` none or earlier than it). None between slots.
std::optional<Need> openNeed(TimePoint now, std::optional<TimePoint> lastServed);

}  // namespace moxie::domain
