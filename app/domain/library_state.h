#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace moxie::domain {

using Json = nlohmann::ordered_json;

// Which pets the user has adopted, which one is the current companion, and which one is being
// prepared for its first showing. An immutable value.
class LibraryState {
 public:
  LibraryState() = default;
  LibraryState(std::optional<std::string> currentPetId, std::vector<std::string> adoptedPetIds,
               std::optional<std::string> preparingPetId = std::nullopt)
      : m_currentPetId(std::move(currentPetId)),
        m_adoptedPetIds(std::move(adoptedPetIds)),
        m_preparingPetId(std::move(preparingPetId)) {}

  const std::optional<std::string>& currentPetId() const { return m_currentPetId; }
  const std::vector<std::string>& adoptedPetIds() const { return m_adoptedPetIds; }
  const std::optional<std::string>& preparingPetId() const { return m_preparingPetId; }

  bool isAdopted(const std::string& id) const;
  // `id` becomes current and is appended to the adopted list unless already there.
  LibraryState adopted(const std::string& id) const;
  LibraryState preparing(std::optional<std::string> id) const;

  // {"currentPetId", "adoptedPetIds", "preparingPetId"} in this order.
  Json toJson() const;
  // Throws std::invalid_argument when a field has another type.
  static LibraryState fromJson(const Json& object);

  friend bool operator==(const LibraryState&, const LibraryState&) = default;

 private:
  std::optional<std::string> m_currentPetId;
  std::vector<std::string> m_adoptedPetIds;
  std::optional<std::string> m_preparingPetId;
};

// Why an adoption was refused: "unknown_pet", "missing_assets", "busy" or "prepare_failed" (with
// the underlying error's text). Both windows raise it: the pet window's controller, and the main
// window when the pet window's answer says so.
class AdoptError : public std::runtime_error {
 public:
  AdoptError(std::string code, const std::string& message)
      : std::runtime_error(message), m_code(std::move(code)) {}
  const std::string& code() const { return m_code; }

 private:
  std::string m_code;
};

}  // namespace moxie::domain
