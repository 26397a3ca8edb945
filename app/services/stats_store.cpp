/*
 * Reads and writes all pets' statistics as one document, with damage contained at two levels. A
 * broken document is quarantined whole, while a broken record costs only that pet. Loading decides
 * what saving may do: an I/O error blocks writes until a later load reads the file, and dropped
 * records make the next save keep a copy of the old document first.
 */
#include "services/stats_store.h"

#include "services/log.h"

namespace moxie::services {

StatsStore::StatsStore(const std::filesystem::path& folder) : m_file(folder / "stats.json") {}

domain::StatsMap StatsStore::decode(
    const Json& document,
    const std::function<void(const std::string& petId, const std::string& error)>& dropped) {
  if (!document.is_object()) throw FormatError("bad schema");
  auto schema = document.find("schema");
  auto pets = document.find("pets");
  if (schema == document.end() || !schema->is_number_integer() || *schema != 1 ||
      pets == document.end() || !pets->is_object())
    throw FormatError("bad schema");
  domain::StatsMap all;
  for (const auto& [petId, record] : pets->items()) {
    // The try sits inside the loop so that one bad record does not end the reading of the rest.
    try {
      all.put(petId, domain::PetStats::fromJson(record));
    } catch (const domain::StatsFormatError& error) {
      dropped(petId, error.what());
    }
  }
  return all;
}

Json StatsStore::encode(const domain::StatsMap& all) {
  Json pets = Json::object();
  for (const auto& [petId, stats] : all) pets[petId] = stats.toJson();
  Json document = Json::object();
  document["schema"] = 1;
  document["pets"] = std::move(pets);
  return document;
}

domain::StatsMap StatsStore::load() {
  // Belongs to the latest read only; a copy left from an earlier load must not be written out as
  // if it were current.
  m_droppedFrom.reset();
  try {
    auto document = readJsonDocument(m_file);
    // Set before decoding: a malformed document was still read, so saving over it is allowed once
    // it is quarantined.
    m_unread = false;
    if (!document) return {};
    bool anyDropped = false;
    auto all = decode(*document, [&anyDropped](const std::string& petId, const std::string& error) {
      anyDropped = true;
      log::line(log::stats(), "stats for " + petId + " dropped (" + error + ")");
    });
    // The document is moved only after decode has finished with it. If a reads and b does not, a
    // is returned and the whole document, b included, waits for the next save.
    if (anyDropped) m_droppedFrom = std::move(*document);
    return all;
  } catch (const ReadError& error) {
    m_unread = true;
    log::line(log::stats(),
              std::string("stats.json unreadable (") + error.what() + "); left as it is");
  } catch (const std::exception& error) {
    quarantine(m_file, log::stats(), error.what());
  }
  return {};
}

void StatsStore::save(const domain::StatsMap& all) {
  if (m_unread) throw std::runtime_error("stats.json could not be read; not replacing it");
  // The order matters: if writing the copy throws, stats.json is untouched and the document is
  // still held for the next attempt.
  if (m_droppedFrom) {
    // The records left out are the user's too: they stay readable beside the document.
    fs::path bad = m_file;
    bad += ".bad";
    writeJsonAtomic(bad, *m_droppedFrom);
    log::line(log::stats(),
              std::string("stats.json kept as stats.json.bad before leaving out dropped records"));
    // Released once the copy is on disk, so later saves do not write it again.
    m_droppedFrom.reset();
  }
  writeJsonAtomic(m_file, encode(all));
}

}  // namespace moxie::services
