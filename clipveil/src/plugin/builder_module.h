#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "builder/builder_api.h"
#include "matte/outcome.h"

namespace clipveil {

// The matte builder, loaded from its module beside the plugin for builds and let go when they have
// stopped, so that a pet that only plays keeps no video decoder mapped. Thread-safe; unload waits
// for a build in progress.
class BuilderModule {
 public:
  explicit BuilderModule(std::filesystem::path file) : m_file(std::move(file)) {}
  ~BuilderModule() { unload(); }
  BuilderModule(const BuilderModule&) = delete;
  BuilderModule& operator=(const BuilderModule&) = delete;

  // Loads the module when it is not loaded; a module that cannot be loaded is the build's failure.
  Outcome build(const std::filesystem::path& source, const std::filesystem::path& destination,
                uint32_t edge);
  void unload();
  bool isLoaded() const;

  // Where the module lies: in the folder of the library or program that holds this code.
  static std::filesystem::path besideThisCode();

 private:
  std::filesystem::path m_file;
  mutable std::mutex m_mutex;
  void* m_handle = nullptr;
  ClipveilBuildMatte m_build = nullptr;
};

}  // namespace clipveil
