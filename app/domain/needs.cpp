/*
 * Supplies the wording for needs and works out which one is open. Nothing is stored: openNeed
 * recomputes the day's slots from `now` and the last serving on each call.
 */
#include "domain/needs.h"

#include "domain/pet.h"

namespace moxie::domain {

std::string_view bubbleText(NeedKind kind) {
  return kind == NeedKind::food ? "我饿了，想吃饭~" : "口渴了，想喝水~";
}

std::string_view statusText(NeedKind kind) {
  return kind == NeedKind::food ? "想吃饭了" : "想喝水了";
}

std::string_view nameOf(NeedKind kind) {
  return kind == NeedKind::food ? "food" : "water";
}

std::optional<NeedKind> needKindNamed(std::string_view name) {
  if (name == "food") return NeedKind::food;
  if (name == "water") return NeedKind::water;
  return std::nullopt;
}

std::string actionLabel(std::string_view action, std::optional<NeedKind> need) {
  // With no need open the comparison with water is false, so the ordinary label is used.
  if (action == "feed" && need == NeedKind::water) return "喂水";
  return labelFor(action);
}

std::optional<Need> openNeed(TimePoint now, std::optional<TimePoint> lastServed) {
  std::optional<Need> open;
  for (const NeedSlot& slot : kNeedSchedule) {
    const TimePoint dueAt = atLocalTime(now, slot.hour, slot.minute);
    // The end is exclusive: the 8:00 meal is still open at 9:59 and closes at 10:00, just as the
    // water slot opens. A serving exactly at dueAt already counts for that slot.
    const bool due = dueAt <= now && now < dueAt + kNeedOpenFor;
    // Were two slots ever open at once, the later one wins.
    if (due && (!lastServed || *lastServed < dueAt)) open = Need{slot, dueAt};
  }
  return open;
}

}  // namespace moxie::domain
