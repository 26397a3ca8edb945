#include "main_window/library_sources.h"

#include <stdexcept>

#include "services/pet_library.h"

namespace moxie::main_window {

std::vector<domain::Pet> LibraryShelf::scan() const {
  return m_library.scan();
}

bool LibraryShelf::isComplete(const domain::Pet& pet) const {
  return services::isComplete(pet);
}

QCoro::Task<std::vector<domain::CatalogCharacter>> NoCatalog::fetch() {
  throw std::runtime_error("no catalog service");
  co_return {};
}

std::filesystem::path NoCatalog::cardFile(const std::string& code) const {
  return m_appData / "catalog" / "cards" / (code + ".jpg");
}

QCoro::Task<std::vector<domain::CustomRequestInfo>> NoCustomRequests::list() {
  throw std::runtime_error("no custom request service");
  co_return {};
}

}  // namespace moxie::main_window
