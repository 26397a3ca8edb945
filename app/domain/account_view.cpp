/*
 * Turns an account view into a JSON object and back, and words its sync state for display. Writing
 * puts null for an unset member and reading takes null as unset, so a view that is written and
 * read again comes back equal.
 */
#include "domain/account_view.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace moxie::domain {

using Json = nlohmann::ordered_json;

Json AccountView::toJson() const {
  return {{"phoneMasked", phoneMasked ? Json(*phoneMasked) : Json(nullptr)},
          {"name", name ? Json(*name) : Json(nullptr)},
          {"lastSyncAt", lastSyncAt ? Json(*lastSyncAt) : Json(nullptr)},
          {"syncing", syncing}};
}

AccountView AccountView::fromJson(const Json& object) {
  AccountView view;
  if (!object.is_object()) return view;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  view.phoneMasked = text("phoneMasked");
  view.name = text("name");
  // The time is kept only when it is a JSON integer; a number with a fraction, a string or null
  // leaves it unset.
  if (const auto at = object.find("lastSyncAt"); at != object.end() && at->is_number_integer())
    view.lastSyncAt = at->get<int64_t>();
  if (const auto syncing = object.find("syncing"); syncing != object.end())
    view.syncing = syncing->is_boolean() && syncing->get<bool>();
  return view;
}

std::string syncLine(const AccountView& view) {
  if (view.syncing) return "同步中…";
  if (!view.lastSyncAt) return "尚未同步";
  // Whole seconds towards minus infinity, so times before 1970 stay on the right minute.
  int64_t seconds = *view.lastSyncAt / 1000;
  // Division truncates towards zero: -1500 gives -1 with remainder -500, lowered here to -2, while
  // -2000 has remainder 0 and stays -2.
  if (*view.lastSyncAt % 1000 < 0) --seconds;
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&time, &local);
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%02d-%02d %02d:%02d", local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min);
  return std::string("上次同步：") + text.data();
}

}  // namespace moxie::domain
