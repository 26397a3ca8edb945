#pragma once

#include <nlohmann/json.hpp>

#include "moxie/engine/encodable_value.h"

namespace moxie::services {

using Json = nlohmann::ordered_json;

// JSON records as window-channel values and back: objects are maps with string keys, integers take
// 32 bits when they fit and 64 otherwise.
engine::EncodableValue toEncodable(const Json& json);
// Throws std::invalid_argument for what JSON cannot hold: byte strings, map keys that are not
// strings, and numbers that are not finite.
Json toJson(const engine::EncodableValue& value);

}  // namespace moxie::services
