#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/stats.h"

namespace moxie::domain {

// What the last sync left behind: when the library and the voice choices last changed, the
// server's version and when the last sync ended.
struct SyncMeta {
  int64_t settingsUpdatedAt = 0;
  int64_t voiceUpdatedAt = 0;
  int64_t version = 0;
  std::optional<int64_t> lastSyncAt;
  friend bool operator==(const SyncMeta&, const SyncMeta&) = default;
};

// sync_meta.json read member by member in the order settingsUpdatedAt, voiceUpdatedAt, version,
// lastSyncAt: a missing member is 0, a number is truncated; the first member of another type
// (or a schema other than 1, or a document that is not an object) stops the reading with `error`,
// keeping the members read before it.
struct SyncMetaRead {
  SyncMeta meta;
  std::optional<std::string> error;
};
SyncMetaRead readSyncMeta(const nlohmann::ordered_json& document);
// All five members; lastSyncAt 0 when there is none.
nlohmann::ordered_json syncMetaToJson(const SyncMeta& meta);

// The library choices that travel: the current pet, the adopted ones, and the made-to-order pets
// whose "made" notice the user has seen (so that no other computer announces them again).
struct SyncSettings {
  std::optional<std::string> currentPetId;
  std::vector<std::string> adoptedPetIds;
  std::vector<std::string> seenReadyPetIds;
  friend bool operator==(const SyncSettings&, const SyncSettings&) = default;
};

using SyncVoices = std::map<std::string, std::string>;

// Lower-case letters, digits and "-", 1 to 64 of them: the ids whose statistics are sent.
bool isSyncablePetId(std::string_view id);

// The document sent: settings and voice null while never changed, statistics of syncable pets.
// The seen notices go as "seenReadyPetIds" in the settings block, only when there are any: a
// server keeps the block whole, and a client that does not know the member passes it by.
nlohmann::ordered_json syncDocument(int64_t settingsUpdatedAt, const SyncSettings& settings,
                                    const StatsMap& stats, int64_t voiceUpdatedAt,
                                    const SyncVoices& voices);

// What to take from the server's document. Each block on its own; a block that breaks its rule is
// ignored. The newer side wins the library and the voices by their blocks' times (a tie goes to
// the server); statistics are merged pet by pet so that an interaction on either side is kept
// (mergeStats), and taken when that changes the local record.
struct SyncApply {
  std::optional<SyncSettings> settings;       // differs from the local choices: apply it
  std::optional<int64_t> settingsUpdatedAt;   // the block is to be taken: its time
  std::optional<SyncSettings> settingsBlock;  // the block as the server holds it
  StatsMap stats;                             // records to take, possibly none
  std::optional<SyncVoices> voices;           // differs from the local choices: apply it
  std::optional<int64_t> voiceUpdatedAt;
};
// Records dated more than a day after `now`, or before 1970, and statistics of ids that are never
// sent are not taken; a library naming an id that no pet could have, or more than 1000 pets, is
// ignored. Seen notices only add up: the local ones stay beside the server's.
SyncApply planSyncApply(const nlohmann::ordered_json& server, const SyncSettings& localSettings,
                        int64_t settingsUpdatedAt, const StatsMap& localStats,
                        const SyncVoices& localVoices, int64_t voiceUpdatedAt, int64_t now);

// Whether applying a settings block has made it this computer's: its current pet is the local one
// (or it names none). A block whose pet is not on this computer yet stays the server's, so that the
// computer never sends its own pet back as being as new as the account's choice.
bool settingsTaken(const SyncSettings& block, const SyncSettings& local);

// The block as this computer applies it: seen notices only add up, so the local ones stay
// beside the block's.
SyncSettings withLocalSeen(SyncSettings block, const SyncSettings& local);

// Seen notices of `local` that `block` lacks: the server is to hear of them.
bool seesMore(const SyncSettings& local, const SyncSettings& block);

}  // namespace moxie::domain
