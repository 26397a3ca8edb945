#include "services/needs_store.h"

#include <limits>

#include "services/log.h"

namespace moxie::services {

NeedsStore::NeedsStore(const std::filesystem::path& folder) : m_file(folder / "needs.json") {}

std::optional<domain::TimePoint> NeedsStore::lastServed() const {
  std::optional<Json> document;
  try {
    document = readJsonDocument(m_file);
  } catch (const std::exception& error) {
    log::line(log::needs(), std::string("needs.json unreadable: ") + error.what());
    return std::nullopt;
  }
  if (!document || !document->is_object()) return std::nullopt;
  auto it = document->find("lastServedAt");
  if (it == document->end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return domain::fromMillis(it->get<int64_t>());
}

void NeedsStore::served(domain::TimePoint t) const {
  try {
    Json document = Json::object();
    document["lastServedAt"] = domain::toMillis(t);
    writeJsonAtomic(m_file, document);
  } catch (const std::exception& error) {
    log::line(log::needs(), std::string("saving needs.json failed: ") + error.what());
  }
}

}  // namespace moxie::services
