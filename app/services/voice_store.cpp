/*
 * Keeps the voice choices in a map in memory and writes the whole map to voice.json after each
 * change. Construction survives a failed read but records its kind, and the next save acts on that
 * record before it replaces the file. Both ways of changing the choices end in save().
 */
#include "services/voice_store.h"

#include "services/log.h"

namespace moxie::services {

namespace {

void logUnreadable(const std::exception& error) {
  log::line(log::voice(),
            std::string("voice.json unreadable (") + error.what() + "); starting over");
}

}  // namespace

VoiceStore::VoiceStore(const std::filesystem::path& folder) : m_file(folder / "voice.json") {
  try {
    if (auto document = readJsonDocument(m_file)) m_choices = decode(*document);
  } catch (const ReadError& error) {
    m_unread = true;
    logUnreadable(error);
  } catch (const std::exception& error) {
    m_malformed = error.what();
    logUnreadable(error);
  }
}

VoiceChoices VoiceStore::decode(const Json& document) {
  if (!document.is_object()) throw FormatError("not an object");
  VoiceChoices choices;
  for (const auto& [petId, value] : document.items())
    if (value.is_string()) choices[petId] = value.get<std::string>();
  return choices;
}

std::optional<std::string> VoiceStore::choice(const std::string& petId) const {
  auto it = m_choices.find(petId);
  if (it == m_choices.end()) return std::nullopt;
  return it->second;
}

void VoiceStore::choose(const std::string& petId, const std::string& value) {
  m_choices[petId] = value;
  save();
}

void VoiceStore::replaceAll(VoiceChoices choices) {
  m_choices = std::move(choices);
  save();
}

void VoiceStore::save() {
  if (m_unread) {
    // Never write over choices that were never read: read again, keep what the user chose since.
    std::optional<Json> stored;
    try {
      stored = readJsonDocument(m_file);
      // merge() adds only the pets m_choices lacks: with a="off" in memory and a="v1", b="v2"
      // stored, the result is a="off", b="v2".
      if (stored) m_choices.merge(decode(*stored));
    } catch (const ReadError& error) {
      throw std::runtime_error(std::string("voice.json still cannot be read (") + error.what() +
                               "); not replacing it");
    } catch (const FormatError& error) {
      m_malformed = error.what();
    }
    // Not reached while the file stays unreadable, so the next save reads again; a missing or
    // malformed document does get here.
    m_unread = false;
  }
  if (m_malformed) {
    // An unusable document may still be worth something to its owner: it stays beside the new one.
    fs::path bad = m_file;
    bad += ".bad";
    std::error_code failure;
    // Removing an absent file is no error, so a failure means an older .bad is still there and the
    // rename is skipped.
    fs::remove(bad, failure);
    if (!failure) fs::rename(m_file, bad, failure);
    std::error_code exists;
    // A failed move matters only while voice.json exists; symlink_status counts a dangling link as
    // existing.
    if (failure && fs::exists(fs::symlink_status(m_file, exists)))
      throw std::runtime_error("cannot keep voice.json as voice.json.bad (" + failure.message() +
                               "); not replacing it");
    if (!failure) log::line(log::voice(), std::string("voice.json kept as voice.json.bad"));
    m_malformed.reset();
  }
  Json document = Json::object();
  for (const auto& [petId, value] : m_choices) document[petId] = value;
  writeJsonAtomic(m_file, document);
}

}  // namespace moxie::services
