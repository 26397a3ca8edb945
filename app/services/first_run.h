#pragma once

#include <filesystem>
#include <string>

namespace moxie::services {

// Takes the "first-run" mark the installer leaves beside the executable: true when it was there.
// A mark that cannot be deleted is logged and still counts as taken.
bool takeFirstRunMark(const std::filesystem::path& folder);

}  // namespace moxie::services
