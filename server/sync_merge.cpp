/*
 * Checks the shape of a synchronised document and merges an incoming one into the stored one.
 * Check both before merging: when a block is present on both sides, its "updatedAt" is read with a
 * call that throws if the number is missing. Settings and voice are taken whole from one side. A
 * pet known to both sides has its two records combined by the domain code, or the newer one kept
 * when that fails.
 */
#include "server/sync_merge.h"

#include "domain/stats.h"

#include <optional>
#include <regex>
#include <stdexcept>

namespace moxie::server {
namespace {

void checkBlock(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return;
  if (!it->is_object()) throw std::invalid_argument(std::string(key) + " is not an object");
  const auto updated = it->find("updatedAt");
  if (updated == it->end() || !updated->is_number())
    throw std::invalid_argument(std::string(key) + ".updatedAt is not a number");
}

// Integers and fractions compare alike as doubles; whole numbers stay exact up to 2^53.
double updatedAt(const Json& block) {
  return block.at("updatedAt").get<double>();
}

// The newer of two blocks, either of which may be missing or null.
Json newer(const Json* stored, const Json* incoming) {
  const bool hasStored = stored && stored->is_object();
  const bool hasIncoming = incoming && incoming->is_object();
  // With neither side present the result is null, which checkBlock accepts, so a merged document
  // passes the check again.
  if (!hasIncoming) return hasStored ? *stored : Json(nullptr);
  if (!hasStored) return *incoming;
  return updatedAt(*incoming) >= updatedAt(*stored) ? *incoming : *stored;
}

// Both records with the interactions of each kept, as the app merges them; none when either is not
// a whole record (then the newer one is kept).
std::optional<Json> mergedStats(const Json& stored, const Json& incoming) {
  try {
    // The domain code takes ordered_json, a different type from Json, so records cross over as
    // text in both directions.
    const auto read = [](const Json& record) {
      return domain::PetStats::fromJson(nlohmann::ordered_json::parse(record.dump()));
    };
    return Json::parse(domain::mergeStats(read(stored), read(incoming)).toJson().dump());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const Json* member(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

}  // namespace

void checkSyncDoc(const Json& doc) {
  if (!doc.is_object()) throw std::invalid_argument("data is not an object");
  checkBlock(doc, "settings");
  checkBlock(doc, "voice");
  const auto stats = doc.find("stats");
  if (stats == doc.end() || stats->is_null()) return;
  if (!stats->is_object()) throw std::invalid_argument("stats is not an object");
  static const std::regex petId("^[a-z0-9-]{1,64}$");
  for (const auto& [id, record] : stats->items()) {
    if (!std::regex_match(id, petId)) throw std::invalid_argument("stats has a bad pet id");
    // A record that is not an object gets end() here; the next condition tests is_object() first,
    // so it is never dereferenced.
    const auto updated = record.is_object() ? record.find("updatedAt") : record.end();
    if (!record.is_object() || updated == record.end() || !updated->is_number())
      throw std::invalid_argument("stats." + id + ".updatedAt is not a number");
  }
}

Json mergeSyncDocs(const Json& stored, const Json& incoming) {
  Json merged = Json::object();
  merged["settings"] = newer(member(stored, "settings"), member(incoming, "settings"));
  Json stats = Json::object();
  // Starting from the stored records keeps the pets that `incoming` does not mention.
  if (const auto* old = member(stored, "stats"); old && old->is_object()) stats = *old;
  if (const auto* fresh = member(incoming, "stats"); fresh && fresh->is_object())
    for (const auto& [id, record] : fresh->items()) {
      const auto it = stats.find(id);
      if (it == stats.end()) {
        stats[id] = record;
      } else if (auto both = mergedStats(*it, record)) {
        stats[id] = std::move(*both);
      } else if (updatedAt(record) >= updatedAt(*it)) {
        stats[id] = record;
      }
    }
  merged["stats"] = std::move(stats);
  merged["voice"] = newer(member(stored, "voice"), member(incoming, "voice"));
  return merged;
}

}  // namespace moxie::server
