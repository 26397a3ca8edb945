/*
 * Reads the pet definition in one folder and, if that succeeds, reports its fields, its missing
 * files and how many lines each voice has; failures go to err and end the run before the report
 * starts.
 */
#include "validate_command.h"

#include <filesystem>
#include <ostream>

#include "services/pet_library.h"

namespace moxiectl {

namespace fs = std::filesystem;
using moxie::domain::Pet;

int validate(int argc, char** argv, std::ostream& out, std::ostream& err) {
  if (argc != 1) {
    err << "usage: moxiectl validate PETDIR\n";
    return 2;
  }
  const fs::path folder = argv[0];
  Pet pet;
  try {
    pet = moxie::services::readPet(folder);
  } catch (const moxie::domain::PetFormatError& error) {
    // Handlers are tried from the top, so a format error gives 1 here before the general handler
    // can give 2.
    err << error.what() << '\n';
    return 1;
  } catch (const std::exception& error) {
    err << error.what() << '\n';
    return 2;
  }

  out << "id: " << pet.id << '\n';
  out << "name: " << pet.name << '\n';
  out << "origin: " << nameOf(pet.origin) << '\n';
  // The app reads built-in pets only from its own folder: in the user pets folder it skips them.
  if (pet.origin == moxie::domain::PetOrigin::builtin &&
      fs::absolute(folder).lexically_normal().parent_path().generic_string().find(
          "data/app/assets/pets") == std::string::npos)
    err << "warning: origin builtin is read only from the app's own pets; installed among the "
           "user's pets it is skipped (use custom or paid)\n";
  out << "actions:";
  for (const auto& action : pet.actions) out << ' ' << action;
  out << '\n';
  // Missing files change only the report: the exit code is still 0.
  const auto missing = moxie::services::missingFiles(pet);
  out << "complete: " << (missing.empty() ? "yes" : "no") << '\n';
  for (const auto& name : missing) out << "missing: " << name << '\n';
  for (const auto& voice : pet.voices) {
    size_t lines = 0;
    // The count adds up the lines of each action, so a voice without any is reported as 0 lines.
    for (const auto& action : pet.actions)
      lines += moxie::services::voiceLines(pet, voice.id, action).size();
    out << "voice " << voice.id << ": " << lines << " lines\n";
  }
  return 0;
}

}  // namespace moxiectl
