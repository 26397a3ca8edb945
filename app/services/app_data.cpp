/*
 * Works out where the program keeps its files, from environment variables and the place of the
 * running executable. The lookup is passed in, so appDataRoot can run on any set of values, and
 * the folder functions build on the root they are given.
 */
#include "services/app_data.h"

#include <cstdlib>

namespace moxie::services {
namespace {

// An empty variable counts as unset: with APPDATA="" and XDG_DATA_HOME=/x the root is
// /x/com.moxie/moxie.
std::optional<std::string> nonEmpty(const EnvironmentLookup& lookup, const char* name) {
  auto value = lookup(name);
  if (value && !value->empty()) return value;
  return std::nullopt;
}

}  // namespace

fs::path appDataRoot(const EnvironmentLookup& lookup) {
  fs::path base;
  if (auto appData = nonEmpty(lookup, "APPDATA")) {
    base = *appData;
  } else if (auto xdg = nonEmpty(lookup, "XDG_DATA_HOME")) {
    base = *xdg;
  } else if (auto home = nonEmpty(lookup, "HOME")) {
    base = fs::path(*home) / ".local" / "share";
  } else {
    throw StateError("APPDATA is not set");
  }
  return base / "com.moxie" / "moxie";
}

EnvironmentLookup processEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // getenv gives null for an unset name, and a std::string must not be built from null.
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

fs::path customPetsRoot(const fs::path& appData) {
  return appData / "pets";
}

fs::path matteCacheRoot(const fs::path& appData) {
  return appData / "matte-cache" / "v1";
}

fs::path builtinPetsRoot(const fs::path& executableFolder) {
  return executableFolder / "data" / "app" / "assets" / "pets";
}

fs::path executableFolder() {
  std::error_code error;
  // The error_code overload does not throw, so an unreadable link falls back to the current
  // folder.
  auto self = fs::read_symlink("/proc/self/exe", error);
  if (error) return fs::current_path();
  return self.parent_path();
}

}  // namespace moxie::services
