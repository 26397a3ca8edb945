#pragma once

#include <nlohmann/json.hpp>

namespace moxie::server {

using Json = nlohmann::json;

// A synchronised document as clients send it: {"settings": null or {"updatedAt": number, ...},
// "stats": {pet id: {"updatedAt": number, ...}}, "voice": null or {"updatedAt": number, ...}}.
// Throws std::invalid_argument naming the first part that is not.
void checkSyncDoc(const Json& doc);

// Block by block the newer side wins: the settings and the voices by their "updatedAt", the
// statistics pet by pet by each pet's own (a tie goes to `incoming`). A missing block loses.
Json mergeSyncDocs(const Json& stored, const Json& incoming);

}  // namespace moxie::server
