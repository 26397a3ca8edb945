/*
 * Keeps the pet's last position, and the display it belonged to, as one small JSON document.
 * Reading is all or nothing: each number passes the same filter, and one bad value has the whole
 * document quarantined rather than half used. A file that fails for a reason other than its format
 * is only logged and stays where it is. Neither direction throws to the caller, so losing the
 * place never stops the pet.
 */
#include "services/pet_place_store.h"

#include <cmath>

#include "services/json_document.h"
#include "services/log.h"

namespace moxie::services {

std::optional<domain::PetPlace> PetPlaceStore::load() const {
  std::optional<Json> document;
  try {
    document = readJsonDocument(m_file);
  } catch (const FormatError& error) {
    quarantine(m_file, log::petWindow(), error.what());
    return std::nullopt;
  } catch (const std::exception& error) {
    log::line(log::petWindow(), std::string("pet_place.json unreadable: ") + error.what());
    return std::nullopt;
  }
  if (!document) return std::nullopt;
  const auto number = [&](const Json& value) -> std::optional<double> {
    if (!value.is_number()) return std::nullopt;
    const double n = value.get<double>();
    // The limit is exclusive on both sides: 999999.5 passes, 1000000 and -1000000 do not.
    return std::isfinite(n) && std::abs(n) < 1e6 ? std::optional(n) : std::nullopt;
  };
  const auto at = [&](const char* key) -> std::optional<double> {
    // A document that is not an object counts as one without the key.
    const auto it = document->is_object() ? document->find(key) : document->end();
    return it == document->end() ? std::nullopt : number(*it);
  };
  const auto left = at("left"), top = at("top");
  const auto display = document->is_object() ? document->find("display") : document->end();
  std::optional<double> d[4];
  if (display != document->end() && display->is_array() && display->size() == 4)
    for (size_t i = 0; i < 4; ++i) d[i] = number((*display)[i]);
  // Entries of d stay empty when "display" is missing or not four long, so this one test covers
  // the shape as well as the values. [0, 0, 1920, 1080] passes; [0, 0, 0, 1080] has no width and
  // is refused.
  if (!left || !top || !d[0] || !d[1] || !d[2] || !d[3] || *d[2] <= 0 || *d[3] <= 0) {
    quarantine(m_file, log::petWindow(), "not a place");
    return std::nullopt;
  }
  return domain::PetPlace{*left, *top, domain::Rect::fromSize(*d[0], *d[1], *d[2], *d[3])};
}

void PetPlaceStore::save(const domain::PetPlace& place) const {
  try {
    writeJsonAtomic(m_file, Json{{"schema", 1},
                                 {"left", place.left},
                                 {"top", place.top},
                                 {"display",
                                  {place.display.left, place.display.top, place.display.width(),
                                   place.display.height()}}});
  } catch (const std::exception& error) {
    log::line(log::petWindow(), std::string("pet_place.json save failed: ") + error.what());
  }
}

}  // namespace moxie::services
