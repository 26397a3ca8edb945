#pragma once

#include <filesystem>

namespace moxie::services {

// Takes the "first-run" mark the installer leaves beside the executable: true when it was there.
// A mark that cannot be deleted (an install the user cannot write to) is logged and counts as
// taken once per user: its modification time is remembered in the application data folder
// ("first_run.json"), and the same mark is not taken again.
bool takeFirstRunMark(const std::filesystem::path& executableFolder,
                      const std::filesystem::path& appData);

}  // namespace moxie::services
