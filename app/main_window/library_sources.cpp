/*
 * Forwards the window's requests to the services behind them, so callers depend only on the
 * abstract sources; the coroutines suspend until the service answers, and a service's exception
 * passes through them.
 */
#include "main_window/library_sources.h"

#include "services/pet_library.h"

namespace moxie::main_window {

std::vector<domain::Pet> LibraryShelf::scan() const {
  return m_library.scan();
}

bool LibraryShelf::isComplete(const domain::Pet& pet) const {
  return services::isComplete(pet);
}

QCoro::Task<std::vector<domain::CatalogCharacter>> ServerCatalog::fetch() {
  co_return co_await m_characters.catalog();
}

// The character is taken by value, so it stays alive while the coroutine is suspended.
QCoro::Task<> ServerCatalog::cacheCard(domain::CatalogCharacter character) {
  co_await m_store.cacheCard(std::move(character), m_cards);
}

QCoro::Task<std::vector<domain::CustomRequestInfo>> ServerCustomRequests::list() {
  co_return co_await m_service.list();
}

}  // namespace moxie::main_window
