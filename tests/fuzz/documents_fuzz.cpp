// Every JSON document reader of the application data folder on arbitrary bytes: the common decoder
// and each store's field checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/json_document.h"
#include "services/pet_size_store.h"
#include "services/settings_store.h"
#include "services/stats_store.h"
#include "services/voice_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace moxie::services;
  Json document;
  try {
    document = parseJsonDocument(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const FormatError&) {
    return 0;
  }
  try {
    const auto state = SettingsStore::decode(document);
    // A current pet is always among the adopted ones.
    if (state.currentPetId() && !state.isAdopted(*state.currentPetId())) __builtin_trap();
  } catch (const FormatError&) {
  }
  try {
    PetSizeStore::decode(document);
  } catch (const FormatError&) {
  }
  try {
    const auto stats = StatsStore::decode(document, [](const std::string&, const std::string&) {});
    // What was read is written back the same, and the calendar questions hold for any record.
    if (StatsStore::decode(StatsStore::encode(stats), [](const std::string&, const std::string&) {
          __builtin_trap();
        }) != stats)
      __builtin_trap();
    const auto now = moxie::domain::fromMillis(1'715'680'000'000);
    for (const auto& [petId, record] : stats) {
      if (moxie::domain::companionDays(record, now) < 1) __builtin_trap();
      moxie::domain::statusText(record, true);
      moxie::domain::rollDay(record, now);
    }
  } catch (const FormatError&) {
  }
  try {
    VoiceStore::decode(document);
  } catch (const FormatError&) {
  }
  return 0;
}
