/*
 * Remembers which pets' notices were seen, as an ordered list without duplicates, in memory and on
 * disk. Construction fills the list; each addition that brings something new rewrites the whole
 * document. When the first read failed on I/O, a flag makes the next addition read the file again
 * and merge it before writing, so an unread list is not lost.
 */
#include "services/seen_notices.h"

#include <algorithm>

#include "services/log.h"

namespace moxie::services {

namespace {

// A pet id's length and alphabet, what the synchronised document takes too.
bool isPetId(const std::string& id) {
  // From 1 to 64 characters of lower-case ASCII letters, digits, '-' and '_': "cat-01" passes,
  // "Cat" does not.
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

SeenNotices::SeenNotices(const std::filesystem::path& folder)
    : m_file(folder / "seen_notices.json") {
  try {
    // The list is assigned only once decoding has succeeded, so a malformed document leaves it
    // empty, not partly filled.
    if (auto document = readJsonDocument(m_file)) m_ready = decode(*document);
  } catch (const ReadError& error) {
    m_unread = true;
    log::line(log::custom(),
              std::string("seen_notices.json unreadable (") + error.what() + "); left as it is");
  } catch (const std::exception& error) {
    quarantine(m_file, log::custom(), error.what());
  }
}

std::vector<std::string> SeenNotices::decode(const Json& document) {
  if (!document.is_object()) throw FormatError("bad schema");
  const auto schema = document.find("schema");
  if (schema == document.end() || !schema->is_number_integer() || *schema != 1)
    throw FormatError("bad schema");
  const auto ready = document.find("readyPetIds");
  if (ready == document.end() || !ready->is_array()) throw FormatError("bad readyPetIds");
  std::vector<std::string> ids;
  for (const auto& id : *ready) {
    if (!id.is_string() || !isPetId(id.get<std::string>())) throw FormatError("bad readyPetIds");
    // Repeats are dropped and the first position kept: a, b, a gives a, b. A malformed id, by
    // contrast, refuses the whole document.
    if (std::find(ids.begin(), ids.end(), id.get<std::string>()) == ids.end())
      ids.push_back(id.get<std::string>());
  }
  return ids;
}

bool SeenNotices::add(const std::vector<std::string>& petIds) {
  bool added = false;
  for (const auto& id : petIds) {
    // Malformed ids are skipped without an error, since decode would refuse a document holding
    // one. Searching the growing list also catches an id given twice in the same call.
    if (!isPetId(id) || std::find(m_ready.begin(), m_ready.end(), id) != m_ready.end()) continue;
    m_ready.push_back(id);
    added = true;
  }
  if (!added) return false;
  if (m_unread) {
    // Never written over unread: what it holds stays seen, ahead of what came since.
    std::optional<Json> stored;
    try {
      stored = readJsonDocument(m_file);
    } catch (const ReadError& error) {
      // The flag stays set, so a later addition with a new id tries the read again.
      throw std::runtime_error(std::string("seen_notices.json still cannot be read (") +
                               error.what() + "); not replacing it");
    } catch (const FormatError& error) {
      quarantine(m_file, log::custom(), error.what());
    }
    if (stored) {
      try {
        auto kept = decode(*stored);
        // Stored a, b and in memory b, c give a, b, c.
        for (const auto& id : m_ready)
          if (std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(id);
        m_ready = std::move(kept);
      } catch (const FormatError& error) {
        quarantine(m_file, log::custom(), error.what());
      }
    }
    // Cleared before the write: the stored ids are in memory by now, so a failed write needs no
    // second merge.
    m_unread = false;
  }
  Json document = Json::object();
  document["schema"] = 1;
  document["readyPetIds"] = m_ready;
  writeJsonAtomic(m_file, document);
  return true;
}

}  // namespace moxie::services
