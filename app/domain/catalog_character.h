#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/pet.h"

namespace moxie::domain {

// One ready-made character the server offers; installed, it is the pet "paid-" + code.
struct CatalogCharacter {
  std::string code;
  std::string name;
  Species species = Species::other;
  std::string blurb;
  std::vector<std::string> tags;
  std::vector<PetVoice> voices;
  std::vector<std::string> actions;
  std::optional<std::string> cardUrl;

  std::string petId() const { return "paid-" + code; }
  // The server's form, which catalog.json keeps too.
  nlohmann::ordered_json toJson() const;
  friend bool operator==(const CatalogCharacter&, const CatalogCharacter&) = default;
};

// An entry that breaks a required rule is none.
std::optional<CatalogCharacter> readCatalogCharacter(const nlohmann::ordered_json& entry);
// The readable entries in order; anything but a list is an empty catalog.
std::vector<CatalogCharacter> readCatalog(const nlohmann::ordered_json& list);
nlohmann::ordered_json catalogToJson(const std::vector<CatalogCharacter>& catalog);

// How a character's download ended, as the library hears it: installed, or not, with the notice
// to show when trying again cannot help (empty otherwise).
struct CharacterDownload {
  bool installed = false;
  std::string notice;
  friend bool operator==(const CharacterDownload&, const CharacterDownload&) = default;
};

}  // namespace moxie::domain
