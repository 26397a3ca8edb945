#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace moxie::domain {

// What the windows show of the account. Signed in exactly when `phoneMasked` is set.
struct AccountView {
  std::optional<std::string> phoneMasked;
  std::optional<std::string> name;
  std::optional<int64_t> lastSyncAt;  // milliseconds since the epoch
  bool syncing = false;

  bool signedIn() const { return phoneMasked.has_value(); }
  nlohmann::ordered_json toJson() const;
  // Lenient, as the channel form asks: wrong types read as none (or false).
  static AccountView fromJson(const nlohmann::ordered_json& object);
  friend bool operator==(const AccountView&, const AccountView&) = default;
};

// The account card's sync line: "同步中…", "尚未同步" or "上次同步：MM-DD HH:mm" in local time.
std::string syncLine(const AccountView& view);

}  // namespace moxie::domain
