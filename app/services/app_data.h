#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace moxie::services {

namespace fs = std::filesystem;

// A required part of the environment is missing; the caller cannot go on.
class StateError : public std::runtime_error {
 public:
  explicit StateError(const std::string& what) : std::runtime_error(what) {}
};

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The per-user application data folder: APPDATA when set, else XDG_DATA_HOME, else
// $HOME/.local/share, with com.moxie/moxie below it. Throws StateError("APPDATA is not set") when
// none of them is set. Nothing is created.
fs::path appDataRoot(const EnvironmentLookup& lookup);

// Reads this process's environment.
EnvironmentLookup processEnvironment();

fs::path customPetsRoot(const fs::path& appData);
fs::path matteCacheRoot(const fs::path& appData);
// The built-in pets shipped in data/app/assets/pets beside the executable.
fs::path builtinPetsRoot(const fs::path& executableFolder);
// The folder of the running executable.
fs::path executableFolder();

}  // namespace moxie::services
