#include "services/settings_store.h"

#include "services/json_document.h"
#include "services/log.h"

namespace moxie::services {

SettingsStore::SettingsStore(const std::filesystem::path& folder)
    : m_file(folder / "settings.json") {}

domain::LibraryState SettingsStore::load() const {
  try {
    auto document = readJsonDocument(m_file);
    if (!document) return {};
    if (!document->is_object()) throw FormatError("bad schema");
    auto schema = document->find("schema");
    if (schema == document->end() || !schema->is_number_integer() || *schema != 1)
      throw FormatError("bad schema");
    std::optional<std::string> current;
    auto currentIt = document->find("currentPetId");
    if (currentIt != document->end() && !currentIt->is_null()) {
      if (!currentIt->is_string()) throw FormatError("bad currentPetId");
      current = currentIt->get<std::string>();
    }
    auto adoptedIt = document->find("adoptedPetIds");
    if (adoptedIt == document->end() || !adoptedIt->is_array())
      throw FormatError("bad adoptedPetIds");
    std::vector<std::string> adopted;
    for (const auto& id : *adoptedIt) {
      if (!id.is_string()) throw FormatError("bad adoptedPetIds");
      adopted.push_back(id.get<std::string>());
    }
    domain::LibraryState state(current, std::move(adopted));
    if (current && !state.isAdopted(*current)) state = state.adopted(*current);
    return state;
  } catch (const std::exception& error) {
    quarantine(m_file, log::settings(), error.what());
    return {};
  }
}

void SettingsStore::save(const domain::LibraryState& state) const {
  Json document = Json::object();
  document["schema"] = 1;
  document["currentPetId"] = state.currentPetId() ? Json(*state.currentPetId()) : Json(nullptr);
  document["adoptedPetIds"] = state.adoptedPetIds();
  writeJsonAtomic(m_file, document);
}

}  // namespace moxie::services
