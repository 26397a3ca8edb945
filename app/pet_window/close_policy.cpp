/*
 * Acts on a closing library by asking the controller for its current pet and the one in
 * preparation. The subscription lasts until preparation ends or this object goes.
 */
#include "pet_window/close_policy.h"

#include "services/log.h"

namespace moxie::pet_window {

ClosePolicy::~ClosePolicy() {
  if (m_watching) m_inputs.controller.unsubscribe(m_subscription);
}

QCoro::Task<> ClosePolicy::libraryClosing() {
  auto& controller = m_inputs.controller;
  if (controller.currentPet()) co_return;
  if (!controller.state().preparingPetId()) {
    co_await m_inputs.quit();
    co_return;
  }
  if (m_watching) co_return;
  m_watching = true;
  m_subscription = controller.subscribe([this] { preparationChanged(); });
}

void ClosePolicy::preparationChanged() {
  auto& controller = m_inputs.controller;
  if (controller.state().preparingPetId()) return;
  // Cleared along with the subscription, so a later close can watch again and the destructor does
  // not unsubscribe twice.
  m_watching = false;
  controller.unsubscribe(m_subscription);
  if (!controller.currentPet()) reopen();
}

QCoro::Task<> ClosePolicy::reopen() {
  try {
    co_await m_inputs.openLibrary();
  } catch (const std::exception& error) {
    log::line(log::petWindow(), std::string("reopening the library failed: ") + error.what());
  }
}

}  // namespace moxie::pet_window
