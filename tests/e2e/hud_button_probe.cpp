// Prints where an action button of a pet's status panel lies, as "X Y" (its centre, in the
// panel's own logical pixels), so that a desktop test can press it.
#include <cstdio>
#include <string>

#include "domain/hud_view.h"
#include "hud_window/hud_card.h"
#include "services/pet_library.h"

int main(int argc, char** argv) {
  using namespace moxie;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PET_FOLDER ACTION\n", argv[0]);
    return 2;
  }
  try {
    const auto pet = services::readPet(argv[1]);
    domain::HudView view;
    view.name = pet.name;
    view.buttons = domain::hudButtonsFor(pet.species, pet.actions);
    if (domain::hasSatiety(pet.species)) view.satiety = 0;
    if (!pet.voices.empty()) view.voiceOn = true;
    const auto layout =
        hud_window::layOutHud(view, QSizeF(domain::kHudWidth, domain::kHudHeight), 0, 0);
    for (size_t i = 0; i < view.buttons.size(); ++i) {
      if (view.buttons[i] != argv[2]) continue;
      const auto centre = layout.buttons[i].center();
      std::printf("%d %d\n", static_cast<int>(centre.x()), static_cast<int>(centre.y()));
      return 0;
    }
    std::fprintf(stderr, "%s has no button %s\n", pet.id.c_str(), argv[2]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
  }
  return 1;
}
