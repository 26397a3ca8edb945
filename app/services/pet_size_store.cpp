/*
 * Stores the pet window's size by name rather than by number, and falls back to large whenever the
 * stored name cannot be had.
 */
#include "services/pet_size_store.h"

#include "services/log.h"

namespace moxie::services {

PetSizeStore::PetSizeStore(const std::filesystem::path& folder)
    : m_file(folder / "pet_size.json") {}

domain::PetSize PetSizeStore::decode(const Json& document) {
  if (document.is_object()) {
    auto size = document.find("size");
    if (size != document.end() && size->is_string()) {
      if (auto known = domain::petSizeByName(size->get<std::string>())) return *known;
    }
  }
  // One error serves a document that is no object, a missing or non-string "size" and an unknown
  // name.
  throw FormatError("bad size");
}

domain::PetSize PetSizeStore::load() const {
  try {
    auto document = readJsonDocument(m_file);
    // A missing file is the normal first start, so it gives large without a log line.
    return document ? decode(*document) : domain::PetSize::large;
  } catch (const std::exception& error) {
    // Nothing is quarantined here: the file stays until the next successful save replaces it.
    log::line(log::settings(),
              std::string("pet_size.json unreadable (") + error.what() + "); using large");
    return domain::PetSize::large;
  }
}

void PetSizeStore::save(domain::PetSize size) const {
  try {
    writeJsonAtomic(m_file, Json{{"size", std::string(domain::nameOf(size))}});
  } catch (const std::exception& error) {
    log::line(log::settings(), std::string("saving pet_size.json failed: ") + error.what());
  }
}

}  // namespace moxie::services
