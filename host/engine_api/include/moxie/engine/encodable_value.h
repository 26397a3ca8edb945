#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace moxie::engine {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
// Maps order their keys with the value's own ordering.
struct EncodableLess {
  bool operator()(const EncodableValue& a, const EncodableValue& b) const;
};
using EncodableMap = std::map<EncodableValue, EncodableValue, EncodableLess>;

// The standard codec's value kinds. 32-bit and 64-bit integers are distinct alternatives, so a
// reader that asks for the wrong width fails with std::bad_variant_access.
using EncodableVariant = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string,
                                      std::vector<uint8_t>, EncodableList, EncodableMap>;

class EncodableValue : public EncodableVariant {
 public:
  using EncodableVariant::EncodableVariant;
  EncodableValue() = default;
  // A string literal is a string, never a bool.
  EncodableValue(const char* text) : EncodableVariant(std::string(text)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(*this); }

  template <typename T>
  const T& as() const {
    return std::get<T>(*this);
  }
  template <typename T>
  const T* tryAs() const {
    return std::get_if<T>(this);
  }

  // Spelled out because the variant's own comparison cannot see through the recursive alternatives.
  friend std::partial_ordering operator<=>(const EncodableValue& a, const EncodableValue& b);
  friend bool operator==(const EncodableValue& a, const EncodableValue& b) {
    return (a <=> b) == std::partial_ordering::equivalent;
  }
};

inline std::partial_ordering operator<=>(const EncodableValue& a, const EncodableValue& b) {
  if (a.index() != b.index()) return a.index() <=> b.index();
  return std::visit(
      [&b](const auto& left) -> std::partial_ordering {
        using T = std::decay_t<decltype(left)>;
        const T& right = std::get<T>(b);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::partial_ordering::equivalent;
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          return std::lexicographical_compare_three_way(left.begin(), left.end(), right.begin(),
                                                        right.end());
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          return std::lexicographical_compare_three_way(
              left.begin(), left.end(), right.begin(), right.end(),
              [](const auto& x, const auto& y) -> std::partial_ordering {
                auto byKey = x.first <=> y.first;
                return byKey != 0 ? byKey : x.second <=> y.second;
              });
        } else {
          return left <=> right;
        }
      },
      static_cast<const EncodableVariant&>(a));
}

inline bool EncodableLess::operator()(const EncodableValue& a, const EncodableValue& b) const {
  return (a <=> b) < 0;
}

// Reads a required map entry: a missing key throws std::out_of_range("invalid map<K, T> key"), a
// value of another kind throws std::bad_variant_access.
template <typename T>
const T& requiredArgument(const EncodableMap& map, const std::string& key) {
  auto it = map.find(EncodableValue(key));
  if (it == map.end()) throw std::out_of_range("invalid map<K, T> key");
  return std::get<T>(it->second);
}

}  // namespace moxie::engine
