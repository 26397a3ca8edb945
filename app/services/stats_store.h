#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "domain/stats.h"
#include "services/json_document.h"

namespace moxie::services {

// stats.json: every pet's statistics, {"schema": 1, "pets": {id: record, ...}}. Virtual so that
// tests can count and fail writes.
class StatsStore {
 public:
  explicit StatsStore(const std::filesystem::path& folder);
  virtual ~StatsStore() = default;

  const std::filesystem::path& file() const { return m_file; }
  // Empty when the document is missing. An undecodable document, another schema or "pets" that
  // is not an object is quarantined as stats.json.bad. A pet whose record does not read is
  // dropped with a log line and the others load; the document as read is kept as stats.json.bad
  // by the next save, which leaves those records out. A document that cannot be read at all (an
  // I/O error) is logged and left as it is, and `unread()` holds until a later load reads it.
  virtual domain::StatsMap load();
  // Writes every record, pets in the map's order. Throws on failure, and while `unread()`: a
  // document that could not be read is never replaced.
  virtual void save(const domain::StatsMap& all);
  bool unread() const { return m_unread; }

  // The pets of a stats document; FormatError("bad schema") for the document, and the pets that
  // do not read are reported to `dropped` with their error.
  static domain::StatsMap decode(
      const Json& document,
      const std::function<void(const std::string& petId, const std::string& error)>& dropped);
  static Json encode(const domain::StatsMap& all);

 private:
  std::filesystem::path m_file;
  bool m_unread = false;
  std::optional<Json> m_droppedFrom;  // the document whose dropped records are still unsaved
};

}  // namespace moxie::services
