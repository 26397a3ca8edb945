/*
 * Decides whether this start is the first one after an install. Deleting the mark file is the
 * usual way to take it, so the next start finds none. When the deletion fails, the mark's
 * modification time stands in for it: a time equal to the one kept in the user's JSON record means
 * this mark was taken before. An unreadable record counts as no record.
 */
#include "services/first_run.h"

#include "services/json_document.h"
#include "services/log.h"

namespace moxie::services {
namespace {

// The mark's modification time in nanoseconds, as its identity.
std::optional<int64_t> stampOf(const std::filesystem::path& mark) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(mark, error);
  if (error) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::optional<int64_t> rememberedStamp(const std::filesystem::path& record) {
  try {
    const auto document = readJsonDocument(record);
    if (!document || !document->is_object()) return std::nullopt;
    const auto stamp = document->find("markTime");
    if (stamp == document->end() || !stamp->is_number_integer()) return std::nullopt;
    return stamp->get<int64_t>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool takeFirstRunMark(const std::filesystem::path& executableFolder,
                      const std::filesystem::path& appData) {
  const auto mark = executableFolder / "first-run";
  std::error_code error;
  const bool exists = std::filesystem::exists(mark, error);
  if (error || !exists) return false;
  std::filesystem::remove(mark, error);
  if (!error) return true;

  const auto record = appData / "first_run.json";
  const auto stamp = stampOf(mark);
  // Two empty optionals compare equal, so the stamp itself is tested first; a mark whose time
  // cannot be read is taken at each start.
  if (stamp && rememberedStamp(record) == stamp) return false;
  log::line(log::firstRun(), "could not delete the first-run mark: " + error.message());
  if (stamp) {
    try {
      writeJsonAtomic(record, Json{{"markTime", *stamp}});
    } catch (const std::exception& failure) {
      log::line(log::firstRun(),
                std::string("could not remember the first-run mark: ") + failure.what());
    }
  }
  return true;
}

}  // namespace moxie::services
