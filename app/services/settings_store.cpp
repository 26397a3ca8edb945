/*
 * Translates between the settings document and the library state, holding no state of its own but
 * a flag for a failed read. That flag links the two directions: loading sets it on an I/O error,
 * and saving then reads the file again and merges before replacing it. Decoding is strict and
 * throws at the first bad field, which both directions answer with quarantine.
 */
#include "services/settings_store.h"

#include <algorithm>

#include "services/log.h"

namespace moxie::services {

SettingsStore::SettingsStore(const std::filesystem::path& folder)
    : m_file(folder / "settings.json") {}

domain::LibraryState SettingsStore::decode(const Json& document) {
  if (!document.is_object()) throw FormatError("bad schema");
  auto schema = document.find("schema");
  if (schema == document.end() || !schema->is_number_integer() || *schema != 1)
    throw FormatError("bad schema");
  std::optional<std::string> current;
  auto currentIt = document.find("currentPetId");
  // A missing key and an explicit null both mean no current pet; save writes the null form.
  if (currentIt != document.end() && !currentIt->is_null()) {
    if (!currentIt->is_string()) throw FormatError("bad currentPetId");
    current = currentIt->get<std::string>();
  }
  auto adoptedIt = document.find("adoptedPetIds");
  if (adoptedIt == document.end() || !adoptedIt->is_array()) throw FormatError("bad adoptedPetIds");
  std::vector<std::string> adopted;
  for (const auto& id : *adoptedIt) {
    if (!id.is_string()) throw FormatError("bad adoptedPetIds");
    adopted.push_back(id.get<std::string>());
  }
  domain::LibraryState state(current, std::move(adopted));
  // Keeps the current pet among the adopted ones: current "cat" with only "dog" adopted gains
  // "cat" here.
  if (current && !state.isAdopted(*current)) state = state.adopted(*current);
  return state;
}

domain::LibraryState SettingsStore::load() {
  try {
    auto document = readJsonDocument(m_file);
    // Cleared before decoding, because a document that was read but is malformed gets quarantined
    // and need not hold back the next save.
    m_unread = false;
    return document ? decode(*document) : domain::LibraryState();
  } catch (const ReadError& error) {
    m_unread = true;
    log::line(log::settings(),
              std::string("settings.json unreadable (") + error.what() + "); left as it is");
  } catch (const std::exception& error) {
    quarantine(m_file, log::settings(), error.what());
  }
  return {};
}

void SettingsStore::save(const domain::LibraryState& state) {
  std::vector<std::string> adopted = state.adoptedPetIds();
  if (m_unread) {
    std::optional<Json> stored;
    try {
      stored = readJsonDocument(m_file);
    } catch (const ReadError& error) {
      // Thrown before anything is written, with the flag still set, so the next save tries the
      // read again.
      throw std::runtime_error(std::string("settings.json still cannot be read (") + error.what() +
                               "); not replacing it");
    } catch (const FormatError& error) {
      quarantine(m_file, log::settings(), error.what());
    }
    if (stored) {
      // The pets adopted before the failed read stay adopted, first, in their order.
      try {
        auto kept = decode(*stored).adoptedPetIds();
        // Stored a, b and given b, c are written as a, b, c.
        for (const auto& id : adopted)
          if (std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(id);
        adopted = std::move(kept);
      } catch (const FormatError& error) {
        quarantine(m_file, log::settings(), error.what());
      }
    }
  }
  Json document = Json::object();
  document["schema"] = 1;
  // Only adoptions are merged from the stored document; the current pet is the one in the given
  // state, even when that is none.
  document["currentPetId"] = state.currentPetId() ? Json(*state.currentPetId()) : Json(nullptr);
  document["adoptedPetIds"] = adopted;
  writeJsonAtomic(m_file, document);
  // Cleared only after the write succeeded: if it throws, the next save reads and merges again.
  m_unread = false;
}

}  // namespace moxie::services
