#include "domain/needs.h"

namespace moxie::domain {

std::string_view bubbleText(NeedKind kind) {
  return kind == NeedKind::food ? "我饿了，想吃饭~" : "口渴了，想喝水~";
}

std::string_view statusText(NeedKind kind) {
  return kind == NeedKind::food ? "想吃饭了" : "想喝水了";
}

std::optional<Need> openNeed(TimePoint now, std::optional<TimePoint> lastServed) {
  std::optional<Need> open;
  for (const NeedSlot& slot : kNeedSchedule) {
    const TimePoint dueAt = atLocalTime(now, slot.hour, slot.minute);
    const bool due = dueAt <= now && now < dueAt + kNeedOpenFor;
    // Were two slots ever open at once, the later one wins.
    if (due && (!lastServed || *lastServed < dueAt)) open = Need{slot, dueAt};
  }
  return open;
}

}  // namespace moxie::domain
