/*
 * Converts between JSON documents and the engine's channel values, one function for each
 * direction. Both walk nested lists and maps by calling themselves, and a value without a
 * counterpart throws std::invalid_argument from whatever depth it sits at, so no partial result is
 * returned.
 */
#include "services/encodable_json.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace moxie::services {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

EncodableValue toEncodable(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::boolean:
      return json.get<bool>();
    case Json::value_t::number_integer: {
      const int64_t value = json.get<int64_t>();
      // Takes the narrowest type that fits: -5 becomes an int32_t, -3000000000 an int64_t.
      if (value >= std::numeric_limits<int32_t>::min() &&
          value <= std::numeric_limits<int32_t>::max())
        return int32_t(value);
      return value;
    }
    case Json::value_t::number_unsigned: {
      const uint64_t value = json.get<uint64_t>();
      // The JSON parser stores non-negative integers as unsigned, so ordinary counts arrive here.
      // 2147483647 stays an int32_t and 2147483648 becomes an int64_t; from 9223372036854775808 on
      // a double is used, which may round.
      if (value <= uint64_t(std::numeric_limits<int32_t>::max())) return int32_t(value);
      if (value <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(value);
      return double(value);
    }
    case Json::value_t::number_float:
      return json.get<double>();
    case Json::value_t::string:
      return json.get<std::string>();
    case Json::value_t::array: {
      EncodableList list;
      for (const Json& element : json) list.push_back(toEncodable(element));
      return list;
    }
    case Json::value_t::object: {
      EncodableMap map;
      for (const auto& [key, element] : json.items()) map.emplace(key, toEncodable(element));
      return map;
    }
    case Json::value_t::binary:
      break;
  }
  throw std::invalid_argument("JSON binary values have no channel form");
}

Json toJson(const EncodableValue& value) {
  if (value.isNull()) return nullptr;
  if (const auto* flag = value.tryAs<bool>()) return *flag;
  if (const auto* small = value.tryAs<int32_t>()) return *small;
  if (const auto* large = value.tryAs<int64_t>()) return *large;
  if (const auto* real = value.tryAs<double>()) {
    // JSON cannot write NaN or infinity, and the library would print them as null, so they are
    // refused here.
    if (!std::isfinite(*real)) throw std::invalid_argument("a number that is not finite");
    return *real;
  }
  if (const auto* text = value.tryAs<std::string>()) return *text;
  if (const auto* list = value.tryAs<EncodableList>()) {
    // Created as an array explicitly, so an empty list gives [] and not null; the object below
    // does the same for {}.
    Json array = Json::array();
    for (const auto& element : *list) array.push_back(toJson(element));
    return array;
  }
  if (const auto* map = value.tryAs<EncodableMap>()) {
    Json object = Json::object();
    for (const auto& [key, element] : *map) {
      const auto* name = key.tryAs<std::string>();
      // JSON keys are strings, so a map keyed by an integer fails instead of having its key
      // converted.
      if (!name) throw std::invalid_argument("a map key that is not a string");
      object[*name] = toJson(element);
    }
    return object;
  }
  throw std::invalid_argument("byte strings have no JSON form");
}

}  // namespace moxie::services
