#include "pet_window/library_launcher.h"

#include <algorithm>

namespace moxie::pet_window {

LibraryLauncher::LibraryLauncher(WindowOperations operations)
    : m_operations(std::move(operations)) {}

LibraryLauncher::~LibraryLauncher() = default;

QCoro::Task<> LibraryLauncher::open() {
  if (m_inFlight) {
    auto shared = *m_inFlight;
    co_await shared;
    co_return;
  }
  platform::Promise<void> done;
  auto mine = done.future();
  m_inFlight = mine;
  // May finish, and clear the in-flight mark, before returning here.
  openOnce(done);
  co_await mine;
}

QCoro::Task<> LibraryLauncher::openOnce(platform::Promise<void> done) {
  std::weak_ptr<bool> alive = m_alive;
  std::exception_ptr failure;
  try {
    const bool open = co_await isOpen();
    if (alive.expired()) co_return;
    if (!open) {
      const WindowId id = co_await m_operations.create(QStringLiteral("main_window"), true);
      if (alive.expired()) co_return;
      m_windowId = id;
    }
    co_await m_operations.show(*m_windowId);
    if (alive.expired()) co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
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
  std::weak_ptr<bool> alive = m_alive;
  if (!co_await isOpen() || alive.expired()) co_return;
  co_await m_operations.hide(*m_windowId);
}

}  // namespace moxie::pet_window
