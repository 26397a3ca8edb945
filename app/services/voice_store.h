#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "services/json_document.h"

namespace moxie::services {

// Pet id to the chosen voice: a voice id of that pet, or "off". A pet without an entry has none.
using VoiceChoices = std::map<std::string, std::string>;
inline constexpr std::string_view kVoiceOff = "off";

// voice.json: the chosen voice per pet, read at construction and saved on every change. Pet
// window thread only.
class VoiceStore {
 public:
  // A document that is not an object, or cannot be read, is logged on "moxie.voice" and every
  // pet starts without a choice; the file stays until the next save.
  explicit VoiceStore(const std::filesystem::path& folder);

  const std::filesystem::path& file() const { return m_file; }
  std::optional<std::string> choice(const std::string& petId) const;
  // Stores the choice and saves at once. Throws when the save fails; the choice is kept in memory.
  void choose(const std::string& petId, const std::string& value);
  // A copy of every choice.
  VoiceChoices all() const { return m_choices; }
  // Replaces every choice (a newer map from synchronisation) and saves; throws like `choose`.
  void replaceAll(VoiceChoices choices);

  // The text entries of a voice document; other entries are skipped. FormatError("not an object").
  static VoiceChoices decode(const Json& document);

 private:
  void save();

  std::filesystem::path m_file;
  VoiceChoices m_choices;
  bool m_unread = false;                   // the document could not be read at all (I/O error)
  std::optional<std::string> m_malformed;  // why the document read was unusable
};

}  // namespace moxie::services
