/*
 * Shows the library window on demand, first creating it when no remembered id is still listed.
 * Overlapping open() calls wait on one shared future, so they cause a single attempt and get the
 * same outcome.
 */
#include "pet_window/library_launcher.h"

#include <algorithm>

namespace moxie::pet_window {

LibraryLauncher::LibraryLauncher(const platform::Scope& scope, WindowOperations operations)
    : m_scope(scope), m_operations(std::move(operations)) {}

QCoro::Task<> LibraryLauncher::open() {
  if (m_inFlight) {
    auto shared = *m_inFlight;
    co_await shared;
    co_return;
  }
  platform::Promise<void> done(m_scope);
  auto mine = done.future();
  // Must precede openOnce(): set after a synchronous finish, the mark would never be cleared and
  // later calls would only wait on the old result.
  m_inFlight = mine;
  // May finish, and clear the in-flight mark, before returning here.
  openOnce(done);
  co_await mine;
}

QCoro::Task<> LibraryLauncher::openOnce(platform::Promise<void> done) {
  std::exception_ptr failure;
  try {
    if (!co_await isOpen())
      m_windowId = co_await m_operations.create(QStringLiteral("main_window"), true);
    co_await m_operations.show(*m_windowId);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // Cleared before the promise settles, on failure too, so a resumed waiter that calls open()
  // again starts a fresh attempt.
  m_inFlight.reset();
  if (failure)
    done.reject(failure);
  else
    done.resolve();
}

QCoro::Task<bool> LibraryLauncher::isOpen() {
  if (!m_windowId) co_return false;
  const WindowId id = *m_windowId;
  const auto ids = co_await m_operations.list();
  co_return std::find(ids.begin(), ids.end(), id) != ids.end();
}

QCoro::Task<> LibraryLauncher::hideIfOpen() {
  if (co_await isOpen()) co_await m_operations.hide(*m_windowId);
}

}  // namespace moxie::pet_window
