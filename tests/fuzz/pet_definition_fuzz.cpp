// The pet definition parser on arbitrary bytes, as the library scan and `moxiectl validate` feed
// it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "domain/pet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    moxie::domain::requireUtf8(text);
    const auto pet = moxie::domain::parsePet(text, "/pets/fuzz");
    // What a valid definition promises its readers.
    if (!pet.hasAction("stand") || pet.tags.size() > 3) __builtin_trap();
    for (const auto& action : pet.actions) (void)pet.actionFile(action);
  } catch (const moxie::domain::PetFormatError&) {
  }
  return 0;
}
