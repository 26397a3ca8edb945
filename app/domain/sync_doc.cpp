/*
 * Converts sync state between domain values and JSON, and works out what a server's document
 * changes locally. Outgoing state is assembled by syncDocument; an incoming document goes through
 * planSyncApply, which judges the settings, statistics and voice blocks separately and returns a
 * plan, leaving the local values untouched. Update times decide which side's settings and voices
 * win, while statistics are merged pet by pet. The functions keep no state between calls.
 */
#include "domain/sync_doc.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace moxie::domain {

using Json = nlohmann::ordered_json;

namespace {

// A JSON number as an integer, truncated; none for anything else (or a number out of range).
std::optional<int64_t> truncated(const Json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  // Rounds toward zero, so 1.9 reads as 1 and -1.9 as -1; a schema of 1.5 therefore passes as 1.
  const double number = std::trunc(value.get<double>());
  // The bounds sit just inside the int64_t range (about 9.22e18 either way), because casting a
  // double beyond it is undefined behaviour.
  if (!std::isfinite(number) || number < -9.2e18 || number > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(number);
}

}  // namespace

SyncMetaRead readSyncMeta(const Json& document) {
  SyncMetaRead read;
  if (!document.is_object()) {
    read.error = "not an object";
    return read;
  }
  // A missing schema is accepted. An empty optional does not equal 1, so a number that cannot be
  // read is refused like a wrong one.
  if (const auto schema = document.find("schema");
      schema != document.end() && !(schema->is_number() && truncated(*schema) == 1)) {
    read.error = "bad schema";
    return read;
  }
  // The array order decides what survives a failure: with a string under "version", both update
  // times are kept and lastSyncAt stays empty.
  const std::pair<const char*, std::function<void(int64_t)>> members[] = {
      {"settingsUpdatedAt", [&](int64_t v) { read.meta.settingsUpdatedAt = v; }},
      {"voiceUpdatedAt", [&](int64_t v) { read.meta.voiceUpdatedAt = v; }},
      {"version", [&](int64_t v) { read.meta.version = v; }},
      {"lastSyncAt",
       [&](int64_t v) { read.meta.lastSyncAt = v == 0 ? std::nullopt : std::optional(v); }},
  };
  for (const auto& [key, store] : members) {
    const auto it = document.find(key);
    if (it == document.end()) continue;
    const auto value = truncated(*it);
    if (!value) {
      read.error = std::string("bad ") + key;
      return read;
    }
    store(*value);
  }
  return read;
}

// Zero stands for "no last sync" here and in readSyncMeta, so an empty lastSyncAt survives the
// round trip.
Json syncMetaToJson(const SyncMeta& meta) {
  return {{"schema", 1},
          {"settingsUpdatedAt", meta.settingsUpdatedAt},
          {"voiceUpdatedAt", meta.voiceUpdatedAt},
          {"version", meta.version},
          {"lastSyncAt", meta.lastSyncAt.value_or(0)}};
}

// Stricter than isPetIdLike, which also admits "_": a pet called my_cat may appear in the library
// lists, but its statistics are neither sent nor taken.
bool isSyncablePetId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// An update time of 0 marks choices that were never changed. The null written for them is no
// object, so planSyncApply on the receiving side ignores that block and keeps its own choices.
Json syncDocument(int64_t settingsUpdatedAt, const SyncSettings& settings, const StatsMap& stats,
                  int64_t voiceUpdatedAt, const SyncVoices& voices) {
  Json document = Json::object();
  if (settingsUpdatedAt == 0) {
    document["settings"] = nullptr;
  } else {
    // The current pet is written as null rather than left out, since readSettingsBlock refuses a
    // block without that key.
    document["settings"] = {
        {"updatedAt", settingsUpdatedAt},
        {"currentPetId", settings.currentPetId ? Json(*settings.currentPetId) : Json(nullptr)},
        {"adoptedPetIds", settings.adoptedPetIds}};
    if (!settings.seenReadyPetIds.empty())
      document["settings"]["seenReadyPetIds"] = settings.seenReadyPetIds;
  }
  // Starts as an explicit object: a default Json is null, and with no syncable pets planSyncApply
  // would then not find an object here.
  Json records = Json::object();
  for (const auto& [id, record] : stats)
    if (isSyncablePetId(id)) records[id] = record.toJson();
  document["stats"] = std::move(records);
  if (voiceUpdatedAt == 0) {
    document["voice"] = nullptr;
  } else {
    Json choices = Json::object();
    for (const auto& [id, voice] : voices) choices[id] = voice;
    document["voice"] = {{"updatedAt", voiceUpdatedAt}, {"choices", std::move(choices)}};
  }
  return document;
}

namespace {

// What a pet id of any origin looks like.
bool isPetIdLike(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

// Applies to both id lists, with different results: 1001 adopted pets refuse the whole block, 1001
// seen notices only drop that list.
constexpr size_t kMaxSyncedPets = 1000;

// Writes updatedAt only once the whole block has been read, so a refused block leaves the caller's
// value alone.
std::optional<SyncSettings> readSettingsBlock(const Json& block, int64_t& updatedAt) {
  if (!block.is_object()) return std::nullopt;
  const auto time = block.find("updatedAt");
  const auto current = block.find("currentPetId");
  const auto adopted = block.find("adoptedPetIds");
  if (time == block.end() || !truncated(*time)) return std::nullopt;
  if (current == block.end() || !(current->is_null() || current->is_string())) return std::nullopt;
  if (adopted == block.end() || !adopted->is_array() || adopted->size() > kMaxSyncedPets)
    return std::nullopt;
  SyncSettings settings;
  if (current->is_string()) {
    settings.currentPetId = current->get<std::string>();
    if (!isPetIdLike(*settings.currentPetId)) return std::nullopt;
  }
  // One bad id refuses the block instead of being skipped; otherwise a shortened library could
  // replace the local one.
  for (const auto& id : *adopted) {
    if (!id.is_string() || !isPetIdLike(id.get<std::string>())) return std::nullopt;
    settings.adoptedPetIds.push_back(id.get<std::string>());
  }
  // Newer than the rest of the block: a member that does not read is as good as none, and the
  // library's choices still count.
  if (const auto seen = block.find("seenReadyPetIds");
      seen != block.end() && seen->is_array() && seen->size() <= kMaxSyncedPets) {
    // Collected apart so that a bad entry discards the ids before it too: ["a", 5] gives an empty
    // list, not "a".
    std::vector<std::string> ids;
    for (const auto& id : *seen) {
      if (!id.is_string() || !isPetIdLike(id.get<std::string>())) {
        ids.clear();
        break;
      }
      ids.push_back(id.get<std::string>());
    }
    settings.seenReadyPetIds = std::move(ids);
  }
  updatedAt = *truncated(*time);
  return settings;
}

// The local ids in their order, then the other's that are new.
std::vector<std::string> together(std::vector<std::string> ids,
                                  const std::vector<std::string>& more) {
  // Local {a, b} with {b, c} gives {a, b, c}. Keeping local order matters because SyncSettings
  // compares its lists in order: the same ids arriving in another order do not count as a change.
  for (const auto& id : more)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  return ids;
}

// More lenient than the settings reader: a choice that is not a string is skipped alone. An empty
// array is read as no choices, while an array with elements refuses the block.
std::optional<SyncVoices> readVoiceBlock(const Json& block, int64_t& updatedAt) {
  if (!block.is_object()) return std::nullopt;
  const auto time = block.find("updatedAt");
  const auto choices = block.find("choices");
  if (time == block.end() || !truncated(*time) || choices == block.end()) return std::nullopt;
  SyncVoices voices;
  if (choices->is_object()) {
    for (const auto& [id, voice] : choices->items())
      if (voice.is_string()) voices[id] = voice.get<std::string>();
  } else if (!(choices->is_array() && choices->empty())) {
    return std::nullopt;
  }
  updatedAt = *truncated(*time);
  return voices;
}

}  // namespace

SyncApply planSyncApply(const Json& server, const SyncSettings& localSettings,
                        int64_t settingsUpdatedAt, const StatsMap& localStats,
                        const SyncVoices& localVoices, int64_t voiceUpdatedAt, int64_t now) {
  constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;
  SyncApply plan;
  if (!server.is_object()) return plan;

  if (const auto block = server.find("settings"); block != server.end()) {
    int64_t updatedAt = 0;
    if (auto settings = readSettingsBlock(*block, updatedAt);
        settings && updatedAt >= settingsUpdatedAt) {
      // Copied before the local notices are mixed in, so it still shows which ones the server
      // lacks; seesMore depends on that difference.
      plan.settingsBlock = settings;
      // A notice seen here stays seen, whichever side's choices are newer.
      settings = withLocalSeen(std::move(*settings), localSettings);
      // The time is taken even when the choices are equal: local time 100 against server time 200
      // with the same choices leaves plan.settings empty but sets settingsUpdatedAt to 200.
      if (*settings != localSettings) plan.settings = std::move(settings);
      plan.settingsUpdatedAt = updatedAt;
    }
  }

  if (const auto block = server.find("stats"); block != server.end() && block->is_object()) {
    for (const auto& [id, value] : block->items()) {
      if (!value.is_object() || !isSyncablePetId(id)) continue;
      PetStats theirs;
      try {
        theirs = PetStats::fromJson(value);
      } catch (const StatsFormatError&) {
        continue;
      }
      // A clock far ahead (or a hostile answer) would age the other side's record to nothing.
      const int64_t dated = toMillis(theirs.updatedAt);
      // Exactly one day ahead is still accepted, which tolerates clocks that disagree by up to 24
      // hours.
      if (dated < 0 || dated > now + kDayMs) continue;
      const PetStats* ours = localStats.find(id);
      if (!ours) {
        plan.stats.put(id, theirs);
        continue;
      }
      // An interaction on either machine survives the other one's pet merely ageing meanwhile.
      const PetStats merged = mergeStats(*ours, theirs);
      if (merged != *ours) plan.stats.put(id, merged);
    }
  }

  if (const auto block = server.find("voice"); block != server.end()) {
    int64_t updatedAt = 0;
    if (auto voices = readVoiceBlock(*block, updatedAt); voices && updatedAt >= voiceUpdatedAt) {
      // The server's map replaces the local one whole; unlike statistics, choices are not merged
      // pet by pet.
      if (*voices != localVoices) plan.voices = std::move(voices);
      plan.voiceUpdatedAt = updatedAt;
    }
  }
  return plan;
}

SyncSettings withLocalSeen(SyncSettings block, const SyncSettings& local) {
  block.seenReadyPetIds = together(local.seenReadyPetIds, block.seenReadyPetIds);
  return block;
}

// A block naming a pet while the local side has none is not taken, since an empty optional differs
// from any id.
bool settingsTaken(const SyncSettings& block, const SyncSettings& local) {
  return !block.currentPetId || block.currentPetId == local.currentPetId;
}

// Looks one way only and ignores order: local {a} against {a, b} is false, local {a, c} against
// {a, b} is true.
bool seesMore(const SyncSettings& local, const SyncSettings& block) {
  const auto& theirs = block.seenReadyPetIds;
  return std::any_of(local.seenReadyPetIds.begin(), local.seenReadyPetIds.end(),
                     [&theirs](const std::string& id) {
                       return std::find(theirs.begin(), theirs.end(), id) == theirs.end();
                     });
}

}  // namespace moxie::domain
