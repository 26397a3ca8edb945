/*
 * Fills the matte cache with the current pet's clips while the pet stands idle. Controller
 * notifications run changed, which starts a settle timer once nothing else is going on; when it
 * fires, warm goes through the pet's actions and awaits one clip after the other. m_generation
 * rises with each change of pet, which ends a timer or a run begun for an earlier one.
 */
#include "pet_window/matte_warmer.h"

#include "services/log.h"

namespace moxie::pet_window {

MatteWarmer::MatteWarmer(platform::Scope& scope, PetWindowController& controller,
                         services::MatteCache& cache, std::function<int()> edge)
    : m_scope(scope), m_controller(controller), m_cache(cache), m_edge(std::move(edge)) {
  m_subscription = m_controller.subscribe([this] { changed(); });
}

MatteWarmer::~MatteWarmer() {
  m_controller.unsubscribe(m_subscription);
}

bool MatteWarmer::settled() const {
  return m_controller.currentPet() && !m_controller.busy() &&
         !m_controller.state().preparingPetId() && m_controller.currentAction() == "stand";
}

void MatteWarmer::changed() {
  const auto* pet = m_controller.currentPet();
  const std::optional<std::string> id = pet ? std::optional(pet->id) : std::nullopt;
  if (id != m_petId) {
    // Another pet: whatever was warming for the old one stops after its current build.
    m_petId = id;
    ++m_generation;
    m_settle.cancel();
  }
  if (m_warming || !settled() || m_settle.isActive()) return;
  const uint64_t generation = m_generation;
  m_settle = m_scope.schedule(kSettle, [this, generation] {
    // Asked again because the pet can turn busy during the delay without the timer being
    // cancelled.
    if (generation == m_generation && settled() && !m_warming) warm(generation);
  });
}

QCoro::Task<> MatteWarmer::warm(uint64_t generation) {
  m_warming = true;
  const auto* current = m_controller.currentPet();
  // A copy, because the pointer leads into the controller's pet list, which a rescan replaces
  // during the waits below.
  const domain::Pet pet = current ? *current : domain::Pet{};
  for (const auto& action : pet.actions) {
    if (generation != m_generation) break;
    const auto clip = pet.actionFile(action);
    const int edge = m_edge();
    // Inside the loop, so that one clip's failure is logged and the next clip is still tried.
    try {
      if (edge > 0) {
        if (!m_cache.cachedSized(clip, edge)) co_await m_cache.ensureSized(clip, edge);
      } else if (!m_cache.isCached(clip)) {
        co_await m_cache.ensure(clip);
      }
    } catch (const std::exception& error) {
      log::line(log::petWindow(),
                "preparing " + pet.id + " " + action + " ahead failed: " + error.what());
    }
  }
  m_warming = false;
  // The pet changed while this ran: its changes found the warmer busy, so look again.
  if (generation != m_generation) changed();
}

}  // namespace moxie::pet_window
