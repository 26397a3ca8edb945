#include "services/first_run.h"

#include "services/log.h"

namespace moxie::services {

bool takeFirstRunMark(const std::filesystem::path& folder) {
  const auto mark = folder / "first-run";
  std::error_code error;
  const bool exists = std::filesystem::exists(mark, error);
  if (error || !exists) return false;
  std::filesystem::remove(mark, error);
  if (error) log::line(log::firstRun(), "could not delete the first-run mark: " + error.message());
  return true;
}

}  // namespace moxie::services
