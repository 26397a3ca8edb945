/*
 * Reads the server's list of characters into typed values and writes them back in the same form.
 * Each entry is judged alone: a bad code, name or species drops that entry, while a bad optional
 * member only leaves its default. The list reader therefore returns fewer characters than it was
 * given rather than failing as a whole.
 */
#include "domain/catalog_character.h"

#include <regex>

namespace moxie::domain {

using Json = nlohmann::ordered_json;

namespace {

// A missing key or a value that is not a list gives an empty vector, and items that are not
// strings are passed over.
std::vector<std::string> texts(const Json& entry, const char* key) {
  std::vector<std::string> result;
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_array()) return result;
  for (const auto& item : *it)
    if (item.is_string()) result.push_back(item.get<std::string>());
  return result;
}

}  // namespace

Json CatalogCharacter::toJson() const {
  Json voiceList = Json::array();
  for (const auto& voice : voices) voiceList.push_back({{"id", voice.id}, {"name", voice.name}});
  return {{"code", code},
          {"name", name},
          {"species", std::string(nameOf(species))},
          {"blurb", blurb},
          {"tags", tags},
          {"voices", voiceList},
          {"actions", actions},
          {"card_url", cardUrl ? Json(*cardUrl) : Json(nullptr)}};
}

std::optional<CatalogCharacter> readCatalogCharacter(const Json& entry) {
  static const std::regex kCode("^[a-z0-9_]+$");
  if (!entry.is_object()) return std::nullopt;
  const auto code = entry.find("code");
  const auto name = entry.find("name");
  const auto species = entry.find("species");
  // The type is tested before the value is taken, because get<std::string> throws on other JSON
  // types. A code such as "Cat-1" fails on its capital and its hyphen.
  if (code == entry.end() || !code->is_string() ||
      !std::regex_match(code->get<std::string>(), kCode))
    return std::nullopt;
  if (name == entry.end() || !name->is_string() || isBlank(name->get<std::string>()))
    return std::nullopt;
  if (species == entry.end() || !species->is_string()) return std::nullopt;
  const auto kind = speciesByName(species->get<std::string>());
  // A species name that speciesByName does not know drops the whole entry; it is not turned into
  // `other`.
  if (!kind) return std::nullopt;

  CatalogCharacter character{
      .code = code->get<std::string>(), .name = name->get<std::string>(), .species = *kind};
  if (const auto blurb = entry.find("blurb"); blurb != entry.end() && blurb->is_string())
    character.blurb = blurb->get<std::string>();
  character.tags = texts(entry, "tags");
  character.actions = texts(entry, "actions");
  if (const auto voices = entry.find("voices"); voices != entry.end() && voices->is_array()) {
    for (const auto& voice : *voices) {
      if (!voice.is_object()) continue;
      const auto id = voice.find("id");
      const auto label = voice.find("name");
      // A voice needs both strings; one without them is skipped and the character keeps its other
      // voices.
      if (id == voice.end() || !id->is_string() || label == voice.end() || !label->is_string())
        continue;
      character.voices.push_back({id->get<std::string>(), label->get<std::string>()});
    }
  }
  // An empty address counts as no card, so a reader of `cardUrl` need not test for an empty string
  // as well.
  if (const auto card = entry.find("card_url");
      card != entry.end() && card->is_string() && !card->get<std::string>().empty())
    character.cardUrl = card->get<std::string>();
  return character;
}

std::vector<CatalogCharacter> readCatalog(const Json& list) {
  std::vector<CatalogCharacter> result;
  if (!list.is_array()) return result;
  for (const auto& entry : list)
    if (auto character = readCatalogCharacter(entry)) result.push_back(std::move(*character));
  return result;
}

Json catalogToJson(const std::vector<CatalogCharacter>& catalog) {
  Json list = Json::array();
  for (const auto& character : catalog) list.push_back(character.toJson());
  return list;
}

}  // namespace moxie::domain
