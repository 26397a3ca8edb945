/*
 * Makes changed copies of the library state and converts it to and from JSON. The changing methods
 * leave the object they are called on as it was, so a caller must keep the result. An absent id is
 * written as null, and reading treats null and a missing key alike.
 */
#include "domain/library_state.h"

#include <algorithm>
#include <stdexcept>

namespace moxie::domain {
namespace {

Json optionalString(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::optional<std::string> readOptionalString(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("bad ") + key);
  return it->get<std::string>();
}

}  // namespace

bool LibraryState::isAdopted(const std::string& id) const {
  return std::find(m_adoptedPetIds.begin(), m_adoptedPetIds.end(), id) != m_adoptedPetIds.end();
}

LibraryState LibraryState::adopted(const std::string& id) const {
  auto list = m_adoptedPetIds;
  if (!isAdopted(id)) list.push_back(id);
  // Adopting also ends any preparation, as the last argument clears the preparing id. With the
  // list [a, b], adopting a makes it current and leaves the order alone.
  return LibraryState(id, std::move(list), std::nullopt);
}

// Passing none ends the preparation without touching the companion or the adopted list.
LibraryState LibraryState::preparing(std::optional<std::string> id) const {
  return LibraryState(m_currentPetId, m_adoptedPetIds, std::move(id));
}

Json LibraryState::toJson() const {
  Json object = Json::object();
  object["currentPetId"] = optionalString(m_currentPetId);
  object["adoptedPetIds"] = m_adoptedPetIds;
  object["preparingPetId"] = optionalString(m_preparingPetId);
  return object;
}

LibraryState LibraryState::fromJson(const Json& object) {
  if (!object.is_object()) throw std::invalid_argument("library state must be an object");
  // Stays empty when the key is missing or null; a single element that is not a string rejects the
  // whole state.
  std::vector<std::string> adopted;
  auto it = object.find("adoptedPetIds");
  if (it != object.end() && !it->is_null()) {
    if (!it->is_array()) throw std::invalid_argument("bad adoptedPetIds");
    for (const auto& element : *it) {
      if (!element.is_string()) throw std::invalid_argument("bad adoptedPetIds");
      adopted.push_back(element.get<std::string>());
    }
  }
  return LibraryState(readOptionalString(object, "currentPetId"), std::move(adopted),
                      readOptionalString(object, "preparingPetId"));
}

}  // namespace moxie::domain
